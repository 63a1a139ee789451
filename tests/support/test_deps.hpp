#pragma once

// The test-dependency cache that scripts/fetch-test-deps fills (a fixture
// Node.js, packed package managers, npm's semver, real projects):
// $TOLVEX_TEST_CACHE, else $HOME/.cache/tolvex-test.
//
// A test that needs a piece calls test_dep(); when the piece is missing the
// call throws, so the test fails with the reason. Such tests never skip.

#include <filesystem>
#include <string_view>

namespace tolvex::test {

std::filesystem::path test_deps_dir();

// `relative` below the cache; throws std::runtime_error naming the script
// to run when it does not exist.
std::filesystem::path test_dep(std::string_view relative);

// The fixture Node.js program (node/runtime/bin/node).
std::filesystem::path fixture_node();

} // namespace tolvex::test
