// maker-server: the stand-in of the maker's server as a program, for trying
// the catalog commands by hand and for tests that run the real tools.
//
//   maker-server [--catalog FILE] [--apps N] [--certs DIR] [--lookup-absent IDS]
//
// Prints one JSON line {"url","pin","ca_file"} once it listens, then serves
// until its standard input closes. With --lookup-absent it also stands in for
// Apple's lookup service (its origin is the line's "lookup"): every App Store
// ID is found except those of the comma list IDS. The catalog is FILE's JSON, or N sample
// applications (2 by default), whose keys the resolve answers (com.example.appN,
// 100N). Lines on standard input change the resolve answers: "tamper NAME"
// spoils them (see ResolveTamper, "none" to stop), "offset SECONDS" moves
// their issue time; each is acknowledged with the line "ok".
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "fakes/maker_server/maker_server.hpp"
#include "support/test_support.hpp"

int main(int argc, char** argv) {
  namespace t = tamrisk::test;
  std::string catalog_file;
  std::size_t apps = 2;
  std::string certs_dir;
  std::optional<std::set<std::string>> lookup_absent;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--catalog") {
      catalog_file = argv[i + 1];
    } else if (opt == "--apps") {
      apps = std::stoul(argv[i + 1]);
    } else if (opt == "--certs") {
      certs_dir = argv[i + 1];
    } else if (opt == "--lookup-absent") {
      std::set<std::string> ids;
      std::istringstream list(argv[i + 1]);
      for (std::string id; std::getline(list, id, ',');) ids.insert(id);
      lookup_absent = std::move(ids);
    } else {
      std::fprintf(stderr, "maker-server: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  try {
    t::TempFolder scratch;
    const auto certs = t::TestCertificates::make(certs_dir.empty() ? scratch.path() / "certs" : t::fs::path(certs_dir));
    t::MakerServer server(certs);
    if (!catalog_file.empty())
      server.set_catalog(tamrisk::Json::parse(t::read_file(catalog_file)));
    else
      server.set_catalog(t::MakerServer::sample_catalog(apps, std::string(64, 'b')));
    server.resolve_sample_catalog(apps);
    tamrisk::Json hello = {{"url", server.base_url()}, {"pin", server.pin()}, {"ca_file", certs.ca_cert.string()}};
    std::unique_ptr<t::HttpsStandIn> lookup;
    if (lookup_absent) {
      lookup = std::make_unique<t::HttpsStandIn>(certs);
      t::serve_store_lookup(lookup->server(), *lookup_absent);
      lookup->start();
      hello["lookup"] = lookup->url("");
    }
    std::cout << hello.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      const auto space = line.find(' ');
      const std::string word = line.substr(0, space);
      const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
      if (word == "tamper") server.set_resolve_tamper(t::resolve_tamper_named(value));
      else if (word == "offset") server.set_resolve_clock_offset(std::stoll(value));
      else continue;
      std::cout << "ok" << std::endl;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "maker-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
