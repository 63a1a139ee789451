/*
 * Checks the helpers that ask the user something and those that read a word as a setting.
 * Questions take their input and output as FILE streams, so the tests use memory buffers and
 * device files in place of a terminal. The word parsers are called directly with accepted and
 * refused texts.
 */
#include "cli/commands/util.hpp"

#include "mem_stream.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvex::commands::util {
namespace {

// A question asked with `input` as standard input; what was printed and
// the answer.
struct Asked {
    std::string printed;
    bool answer = false;
};

Asked ask(const std::string& input, bool default_yes) {
    // fmemopen refuses an empty buffer: no input at all is /dev/null.
    std::string buffer = input;
    // fmemopen reads from the buffer itself, so the buffer has to live until the stream is closed.
    // It also wants writable memory, which is why the const input is copied first.
    std::FILE* in = input.empty() ? std::fopen("/dev/null", "r") : fmemopen(buffer.data(), buffer.size(), "r");
    cli::testing::MemStream out;
    Asked a;
    a.answer = confirm("Delete?", default_yes, in, out.file());
    std::fclose(in);
    a.printed = out.text();
    return a;
}

TEST(Confirm, PrintsTheQuestionWithTheDefaultMarked) {
    EXPECT_EQ(ask("\n", true).printed, "Delete? [Y/n] ");
    EXPECT_EQ(ask("\n", false).printed, "Delete? [y/N] ");
}

TEST(Confirm, MapsAnswers) {
    struct Case {
        std::string input;
        bool default_yes;
        bool expected;
    };
    // Blanks and the "\r" around an answer are ignored, and a blank line takes the default. Other
    // than y and yes, in any letter case, an answer means no: "yess" and "nope" are asked with a
    // default of yes, so their no cannot come from the default.
    const Case cases[] = {
        {"\n", true, true},       {"\n", false, false},      {"YES\n", true, true},   {"y\n", false, true},
        {"  Yes \r\n", false, true}, {"nope\n", true, false}, {"n\n", true, false},    {"yess\n", true, false},
        {"   \n", false, false},  {"y", false, true},
        // End of input answers no even when the default is yes.
        {"", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(c.input, c.default_yes).answer, c.expected) << '"' << c.input << '"';
    }
}

TEST(PromptLine, ReturnsTheLineWithItsTerminatorOrNothingAtTheEnd) {
    // The last line has no line break, so the second call returns it without one. The calls share
    // the stream and depend on their order; nullopt marks the end, which a blank line ("\n") does
    // not.
    std::string buffer = "first\nsecond";
    std::FILE* in = fmemopen(buffer.data(), buffer.size(), "r");
    std::FILE* out = std::fopen("/dev/null", "w");
    EXPECT_EQ(prompt_line("> ", in, out), "first\n");
    EXPECT_EQ(prompt_line("> ", in, out), "second");
    EXPECT_EQ(prompt_line("> ", in, out), std::nullopt);
    std::fclose(out);
    std::fclose(in);
}

TEST(PromptLine, AFailedFlushGivesNothing) {
    std::string buffer = "yes\n";
    // An answer is waiting in the input, yet it must not be used: the user never saw the question.
    std::FILE* in = fmemopen(buffer.data(), buffer.size(), "r");
    // Writing to /dev/full fails when the buffer is flushed.
    std::FILE* out = std::fopen("/dev/full", "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(prompt_line("Delete? ", in, out), std::nullopt);
    std::fclose(out);
    std::fclose(in);
}

TEST(ParseBool, AcceptsFourPairsInAnyCase) {
    const std::pair<std::string, bool> accepted[] = {{"1", true},     {"on", true},   {"yes", true},
                                                     {"TRUE", true},  {"True", true}, {"0", false},
                                                     {"Off", false},  {"NO", false},  {"false", false}};
    for (const auto& [text, value] : accepted) {
        auto r = parse_bool(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(*r, value) << text;
    }
}

TEST(ParseBool, RefusesAnythingElseQuotingTheValueAsWritten) {
    // Nothing is trimmed here, unlike in confirm, and the "y" that confirm accepts is refused.
    for (std::string text : {" true", "true ", "", "y", "2", "enabled"}) {
        auto r = parse_bool(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().display(),
                  "Invalid boolean value: \"" + text + "\". Use true/false, yes/no, or 1/0.");
    }
}

TEST(NoneOrSome, TreatsEmptyAndNoneAsAbsent) {
    // Only the whole word counts, in any letter case. "none " with its space and "nonesuch" are
    // ordinary values and come back unchanged.
    EXPECT_EQ(none_or_some(""), std::nullopt);
    EXPECT_EQ(none_or_some("NONE"), std::nullopt);
    EXPECT_EQ(none_or_some("None"), std::nullopt);
    EXPECT_EQ(none_or_some("none "), "none ");
    EXPECT_EQ(none_or_some(" none"), " none");
    EXPECT_EQ(none_or_some("nonesuch"), "nonesuch");
    EXPECT_EQ(none_or_some("chrome"), "chrome");
}

} // namespace
} // namespace tolvex::commands::util
