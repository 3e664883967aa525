#include "shell/context.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"

namespace tamrisk::shell {
namespace {

TEST(Context, PoliciesAreTheExactTexts) {
  // Lengths as published; the admitted sources spelled out once more.
  EXPECT_EQ(kContentSecurityPolicy.size(), 220u);
  EXPECT_EQ(kDevContentSecurityPolicy.size(), 261u);
  EXPECT_NE(kContentSecurityPolicy.find("img-src 'self' data: appicon: http://appicon.localhost;"), std::string::npos);
  EXPECT_NE(kContentSecurityPolicy.find("connect-src ipc: http://ipc.localhost;"), std::string::npos);
  EXPECT_EQ(kDevContentSecurityPolicy.find("base-uri"), std::string::npos);
}

TEST(Context, ScriptSourcesJoinScriptSrcOnly) {
  struct Case {
    const char* policy;
    std::vector<std::string> sources;
    const char* want;
  };
  const Case cases[] = {
      {"default-src 'self'; script-src 'self'; style-src 'self'", {"'sha256-AAA='"},
       "default-src 'self'; script-src 'self' 'sha256-AAA='; style-src 'self'"},
      {"script-src 'self'", {"'sha256-A='", "'sha256-B='"}, "script-src 'self' 'sha256-A=' 'sha256-B='"},
      {"default-src 'self'; script-src 'self'", {}, "default-src 'self'; script-src 'self'"},
      // "script-src-elem" is another directive and stays as it is.
      {"script-src-elem 'self'", {"'sha256-A='"}, "script-src-elem 'self'; script-src 'self' 'sha256-A='"},
      {"default-src 'none'", {"'sha256-A='"}, "default-src 'none'; script-src 'self' 'sha256-A='"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_script_sources(c.policy, c.sources), c.want) << c.policy;
}

TEST(Context, OneHiddenMainWindowAndTheAppliedPolicy) {
  const std::string_view hashes[] = {"'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"};
  const Context c = generate_context(hashes);
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Zembra");
  EXPECT_EQ(w->width, 1320);
  EXPECT_EQ(w->height, 860);
  EXPECT_EQ(w->min_width, 760);
  EXPECT_EQ(w->min_height, 620);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->create);
  EXPECT_FALSE(w->zoom_hotkeys_enabled);
  EXPECT_EQ(c.window("other"), nullptr);
  EXPECT_EQ(c.applied_policy(),
            "default-src 'self'; script-src 'self' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='; style-src "
            "'self' 'unsafe-inline'; img-src 'self' data: appicon: http://appicon.localhost; connect-src ipc: "
            "http://ipc.localhost; object-src 'none'; frame-src 'none'; base-uri 'self'");
  EXPECT_EQ(c.package.version, "0.14.43");
  EXPECT_EQ(c.package.identifier, "app.tamrisk.desktop");
  EXPECT_EQ(c.package.product_name, "Zembra");
}

TEST(Context, UpdaterRecordComesFromTheBuildSettings) {
  const Context c = generate_context({});
  const Json& u = c.plugins.at("updater");
  std::vector<std::string> keys;
  for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "requireSignedVersion", "windows"}));
  EXPECT_EQ(u["endpoints"], Json::array({build::kUpdateEndpoint}));
  EXPECT_EQ(u["pubkey"], build::kUpdatePubkey);
  EXPECT_EQ(u["requireSignedVersion"], true);
  EXPECT_EQ(u["windows"], (Json{{"installMode", "passive"}}));
  const std::string endpoint = build::kUpdateEndpoint;
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/downloads/update-{{target}}.json")) << endpoint;
}

}  // namespace
}  // namespace tamrisk::shell
