#include "core/proxy/middleware/inject.hpp"

#include "core/proxy/middleware/agent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvex::proxy::middleware {
namespace {

const std::string kTag = "<script src=\"/__tolvex/agent.js?t=abc&f=0&b=1\"></script>";

// Feeds the chunks and returns everything that was sent, with the output
// of each push kept apart.
std::vector<std::string> feed(const std::vector<std::string>& chunks) {
    HtmlInjector injector(kTag);
    std::vector<std::string> out;
    for (const auto& c : chunks) {
        out.push_back(injector.push(c));
    }
    out.push_back(injector.finish());
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& p : parts) {
        all += p;
    }
    return all;
}

TEST(CaptureInject, FindsTheFirstCompleteHeadTag) {
    struct Case {
        std::string bytes;
        std::optional<std::size_t> at;
    };
    const std::vector<Case> cases = {
        {"<head>", 6},
        {"<HEAD lang=x>rest", 13},
        {"<header><head>", 14},      // a longer name is not the tag
        {"<head", std::nullopt},     // the name must be followed inside the bytes
        {"<head lang", std::nullopt}, // no '>' yet: the tag is not complete
        {"<head\f>", std::nullopt},  // form feed does not end the name
        {"<head/>", 7},
        {"<hea", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_tag_open(c.bytes, "head"), c.at) << c.bytes;
    }
}

TEST(CaptureInject, InsertsAfterTheHeadTagAndPassesTheRestThrough) {
    const auto out = feed({"<!doctype html><HEAD lang=x><title>", "t</title>", "</head>"});
    EXPECT_EQ(out[0], "<!doctype html><HEAD lang=x>" + kTag + "<title>");
    EXPECT_EQ(out[1], "t</title>");
    EXPECT_EQ(out[2], "</head>");
    EXPECT_EQ(out[3], "");
}

TEST(CaptureInject, HoldsASplitHeadTagUntilItsEnd) {
    const auto out = feed({"<html><header></header><head", " data-x=1", ">body"});
    EXPECT_EQ(out[0], "");
    EXPECT_EQ(out[1], "");
    EXPECT_EQ(out[2], "<html><header></header><head data-x=1>" + kTag + "body");
}

TEST(CaptureInject, UsesTheHtmlTagAtTheEndOfAShortPageWithoutHead) {
    const auto out = feed({"<html lang=en><body>", "x</body></html>"});
    EXPECT_EQ(joined(out), "<html lang=en>" + kTag + "<body>x</body></html>");
    EXPECT_EQ(joined(feed({"plain text"})), "plain text");
}

TEST(CaptureInject, GivesUpAfterSixtyFourKibibytesWithoutAHeadTag) {
    HtmlInjector injector(kTag);
    EXPECT_EQ(injector.push(std::string(65535, 'a')), "");
    EXPECT_FALSE(injector.done());
    const auto out = injector.push("b" + std::string(4464, 'c'));
    EXPECT_TRUE(injector.done());
    EXPECT_EQ(out, std::string(65535, 'a') + "b" + std::string(4464, 'c'));
    EXPECT_EQ(injector.push("<head>"), "<head>");
    EXPECT_EQ(injector.finish(), "");
}

TEST(CaptureInject, DecidesNavigationEncodingAndContent) {
    EXPECT_TRUE(request_is_navigation("iframe", std::nullopt));
    EXPECT_TRUE(request_is_navigation("DOCUMENT", std::nullopt));
    EXPECT_FALSE(request_is_navigation("empty", "text/html"));
    EXPECT_FALSE(request_is_navigation("", "text/html"));
    EXPECT_TRUE(request_is_navigation(std::nullopt, "text/html,application/xhtml+xml"));
    EXPECT_TRUE(request_is_navigation("doc\xffument", "text/html")); // unreadable: Accept decides
    EXPECT_FALSE(request_is_navigation(std::nullopt, "*/*"));
    EXPECT_FALSE(request_is_navigation(std::nullopt, std::nullopt));

    EXPECT_TRUE(response_is_identity_encoded(std::nullopt));
    EXPECT_TRUE(response_is_identity_encoded("  "));
    EXPECT_TRUE(response_is_identity_encoded(" Identity "));
    EXPECT_FALSE(response_is_identity_encoded("gzip"));
    EXPECT_FALSE(response_is_identity_encoded("gzip, br"));

    EXPECT_TRUE(should_inject_response("text/html; charset=utf-8", "document", std::nullopt));
    EXPECT_TRUE(should_inject_response(" TEXT/HTML ", "document", std::nullopt));
    EXPECT_FALSE(should_inject_response("application/xhtml+xml", "document", std::nullopt));
    EXPECT_FALSE(should_inject_response(std::nullopt, "document", std::nullopt));
    EXPECT_FALSE(should_inject_response("text/html", "image", std::nullopt));
    EXPECT_TRUE(should_inject_response("text/html", std::nullopt, "text/html"));
    EXPECT_FALSE(should_inject_response("text/html", std::nullopt, std::nullopt));
}

TEST(CaptureInject, ScriptTagCarriesTokenAndSwitches) {
    EXPECT_EQ(script_tag("0123456789abcdef0123456789abcdef", false, true),
              "<script src=\"/__tolvex/agent.js?t=0123456789abcdef0123456789abcdef&f=0&b=1\"></script>");
    EXPECT_EQ(script_tag("t", true, false), "<script src=\"/__tolvex/agent.js?t=t&f=1&b=0\"></script>");
}

} // namespace
} // namespace tolvex::proxy::middleware
