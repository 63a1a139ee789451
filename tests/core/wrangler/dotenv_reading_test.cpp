// The variables files of a Worker read as the real `wrangler dev` (the
// cached Wrangler 4) reads them: what the redaction masks is what the Worker
// sees, line shapes where dotenv parsers differ included.
#include "core/logs/project_secrets.hpp"

#include "core/base/json.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/loopback_get.hpp"
#include "support/tmp_dir.hpp"
#include "support/wrangler_dev.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tolvex::logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lines of a .dev.vars; every variable's name starts with V_ so that the
// Worker can hand back exactly these.
constexpr std::string_view kDevVars =
    "V_PLAIN=plain value\n"
    "V_COMMENT=dcVal7Hk2Lm9 # prod key\n"
    "V_QUOTED_COMMENT=\"qcVal7Hk2Lm9Np4Rs\" # quoted then comment\n"
    "V_SINGLE_COMMENT='sq # not a comment' # but this is\n"
    "V_HASH=abc#def\n"
    "V_BACKTICK=`back tick`\n"
    "V_DQ_ESCAPES=\"line1\\nline2\\rend\"\n"
    "V_SQ_ESCAPES='raw\\nraw'\n"
    "V_SPACES =   spaced out   \n"
    "export V_EXPORT=exported\n"
    "V_COLON: colon form\n"
    "V_EMPTY=\n"
    "V_EMPTY_COMMENT= # nothing\n"
    "V_MULTI=\"first\nsecond\"\n"
    "V_QUOTE_THEN_TEXT=\"abc\" def\n"
    "V_INNER_QUOTES=a\"b\"c\n"
    "V_EQUALS=a=b=c\n"
    "V_DUP=first\n"
    "V_DUP=second\n"
    "  V_INDENTED=indented\n"
    "\tV_TAB=\tvalue\t\n"
    "V_CRLF=crlf\r\n"
    "V_CR=cr\rV_AFTER_CR=after\n"
    "V_UNICODE=wert\xe2\x82\xac\xc3\xbc\n"
    "V_NBSP=\xc2\xa0nbsp\xc2\xa0\n"
    "# V_COMMENTED=no\n"
    "V_PASSPHRASE=correct-horse-battery-staple\n"
    "V_LAST=no final line feed";

TEST(DotenvReading, TheVariablesAreThoseWranglerHandsTheWorker) {
    test::TmpDir tmp;
    const fs::path project = tmp / "worker";
    test::write_text(project / "wrangler.toml",
                     "name = \"dotenv-probe\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n");
    test::write_text(project / "index.js",
                     "export default { fetch(request, env) {\n"
                     "  return Response.json(Object.fromEntries(Object.entries(env).filter(([k]) => k.startsWith('V_'))));\n"
                     "} };\n");
    test::write_text(project / ".dev.vars", std::string(kDevVars));

    const std::uint16_t port = test::free_port();
    const fs::path log = tmp / "wrangler.log";
    test::WranglerDevProcess dev(project, tmp / "home", tmp / "registry", log, port);
    nlohmann::json seen;
    ASSERT_TRUE(test::eventually(
        [&] {
            const std::string answer = test::loopback_get(port);
            const auto body = answer.find("\r\n\r\n");
            if (!answer.starts_with("HTTP/1.1 200") || body == std::string::npos) return false;
            seen = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
            return seen.is_object();
        },
        180s))
        << test::read_text(log);

    std::map<std::string, std::string> wrangler;
    for (const auto& [name, value] : seen.items()) {
        wrangler[name] = value.get<std::string>();
    }
    EXPECT_EQ(parse_dotenv(kDevVars), wrangler) << seen.dump(1);
    // The values the table is about are there at all.
    EXPECT_EQ(wrangler["V_COMMENT"], "dcVal7Hk2Lm9");
    EXPECT_EQ(wrangler["V_QUOTED_COMMENT"], "qcVal7Hk2Lm9Np4Rs");
    EXPECT_TRUE(dev.interrupt()) << test::read_text(log);
}

} // namespace
} // namespace tolvex::logs
