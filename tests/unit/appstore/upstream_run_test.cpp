// One run of the upstream client as the bundled client makes it: what was
// typed at its questions is masked in all that is kept of its failure, whole
// and before anything is cut, also where it is repeated escaped.
#include "upstream_run.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tamrisk::appstore::upstream {
namespace {

using namespace std::chrono_literals;

TEST(UpstreamRun, WhatWasTypedIsMaskedBeforeAnythingIsCut) {
  test::TempFolder dir;
  const std::string password = R"(Pa"55\word!)";
  const auto program = dir / "upstream";
  // A first line whose kept start (2,048 bytes) ends inside the password, and
  // a second that repeats it as Go's %q writes it, with the code.
  test::write_script(program,
                     "#!/bin/sh\n"
                     "printf 'enter password: ' >&2; IFS= read -r p\n"
                     "printf 'enter 2FA code: ' >&2; IFS= read -r c; echo >&2\n"
                     "filler=$(head -c 2040 /dev/zero | tr '\\0' x)\n"
                     "printf '%s %s\\n' \"$filler\" \"$p\" >&2\n"
                     "printf 'login failed for %s with code %s\\n' '\"Pa\\\"55\\\\word!\"' \"$c\" >&2\n"
                     "exit 1\n");
  RunSpec spec;
  spec.program = program;
  spec.env = test::environment_with({});
  spec.limit = 60s;
  spec.answer = [&](Prompt p) -> std::optional<std::string> {
    if (p == Prompt::password) return password;
    if (p == Prompt::code) return std::string("493817");
    return std::nullopt;
  };
  const RunOutcome r = run_upstream(spec);
  ASSERT_EQ(r.exit_code, 1) << r.stderr_tail;
  EXPECT_NE(r.stderr_tail.find("xxx ***"), std::string::npos) << r.stderr_tail;
  EXPECT_NE(r.stderr_tail.find("login failed for \"***\" with code ***"), std::string::npos) << r.stderr_tail;
  for (const char* part : {"Pa", "55", "word", "493817"})
    EXPECT_EQ(r.stderr_tail.find(part), std::string::npos) << part << " in " << r.stderr_tail;
}

}  // namespace
}  // namespace tamrisk::appstore::upstream
