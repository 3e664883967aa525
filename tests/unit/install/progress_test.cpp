#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "install/progress.hpp"
#include "event_log.hpp"

namespace tamrisk::install {
namespace {

struct LineCase {
  const char* line;
  std::optional<ParsedLine> parsed;
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }
};

class ParseLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, GivesPhaseAndPercent) { EXPECT_EQ(parse_progress_line(GetParam().line), GetParam().parsed); }

const std::optional<ParsedLine> kNothing;
ParsedLine install(std::optional<std::uint8_t> p = std::nullopt) { return {Phase::install, p}; }

INSTANTIATE_TEST_SUITE_P(
    Table, ParseLine,
    ::testing::Values(LineCase{"Install: CreatingStagingDirectory (5%)", install(5)},
                      LineCase{"Install: Complete", ParsedLine{Phase::confirm, std::nullopt}},
                      LineCase{"Installing 'com.example.app'", install()},
                      LineCase{"Installing '", install()},
                      LineCase{"Copying 'x.ipa' to device", ParsedLine{Phase::transfer, std::nullopt}},
                      LineCase{"DONE. Copying 'x' again", ParsedLine{Phase::transfer, std::nullopt}},
                      LineCase{"Install: Step (100%)", install(100)}, LineCase{"Install: Step (101%)", install()},
                      LineCase{"Install: Step (300%)", install()}, LineCase{"Install: Step ( 5%)", install()},
                      LineCase{"Install: Step (5 %)", install()}, LineCase{"Install: Step (%)", install()},
                      LineCase{"Install: Step (-1%)", install()}, LineCase{"Install: Step (+5%)", install(5)},
                      LineCase{"Install: Step (05%)", install(5)}, LineCase{"Install: Step 5%)", install()},
                      LineCase{"Install: Step (5%) done", install()}, LineCase{"Install", kNothing},
                      LineCase{"Install:", install()}, LineCase{"", kNothing},
                      LineCase{"Installing", kNothing}, LineCase{"ERROR: Install failed", kNothing}));

// Feeds a reader through a real pipe and collects what it emits and keeps.
class Reader : public ::testing::Test {
 protected:
  Reader() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write_end_ = fds[1];
    read_end_ = fds[0];
    result_ = std::async(std::launch::async, [this] {
      return read_install_output(platform::UniqueFd(read_end_), log_.app(), "com.example.app");
    });
  }
  ~Reader() override {
    if (write_end_ >= 0) ::close(write_end_);
  }
  void write(const std::string& s) { ASSERT_EQ(::write(write_end_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  std::string finish() { return finish_output().captured; }
  InstallOutput finish_output() {
    ::close(write_end_);
    write_end_ = -1;
    return result_.get();
  }

  test::EventLog log_;
  int write_end_ = -1;
  int read_end_ = -1;
  std::future<InstallOutput> result_;
};

TEST_F(Reader, EmitsChangesOnlyAndTheCopyLineBeforeItEnds) {
  write("Copying '/data/123.ipa' to device... ");
  ASSERT_TRUE(log_.wait_for(1)) << "the unfinished copy line was not reported";
  EXPECT_EQ(log_.phases(), std::vector<std::string>{"transfer"});
  write("DONE.\nInstalling 'com.example.app'\nInstall: Step (40%)\r\nInstall: Step (40%)\n");
  write("Install: Step (41%)\nInstall: Other\n\nnoise line\nInstall: Complete");
  const auto kept = finish();
  EXPECT_EQ(log_.phases(),
            (std::vector<std::string>{"transfer", "install", "install 40", "install 41", "install", "confirm"}));
  EXPECT_EQ(kept.substr(0, 7), "Copying");
  const auto e = log_.events().front();
  EXPECT_EQ(e.name, "installation-progress");
  EXPECT_EQ(e.payload.dump(), R"({"bundleId":"com.example.app","phase":"transfer","percent":null})");
}

TEST_F(Reader, LastLineWithoutLineEndIsEmittedEvenWhenItRepeats) {
  write("Install: Complete\nInstall: Complete");
  finish();
  EXPECT_EQ(log_.phases(), (std::vector<std::string>{"confirm", "confirm"}));
}

TEST_F(Reader, OverlongLineIsParsedFromItsFirst4096Bytes) {
  write("Install: " + std::string(4090, 'x') + " (7%)\nInstall: Short (7%)\n");
  finish();
  EXPECT_EQ(log_.phases(), (std::vector<std::string>{"install", "install 7"}));
}

TEST_F(Reader, KeepsThe64KiBStartButParsesEverything) {
  std::string noise;
  while (noise.size() < 100000) noise += "progress noise line\n";
  write(noise);
  write("Install: Complete\n");
  const auto kept = finish();
  EXPECT_EQ(kept.size(), 65536u);
  EXPECT_EQ(kept, noise.substr(0, 65536));
  EXPECT_EQ(log_.phases(), std::vector<std::string>{"confirm"});
}

// ideviceinstaller 1.1.1 writes unbuffered and rewrites its status line in
// place: "\r" before each status and "\n" before one that differs.
const std::vector<std::string> kStream111 = {
    "Copying '/data/123.ipa' to device... ", "DONE.\n", "Installing 'com.example.app'\n",
    "\rInstall: CreatingStagingDirectory (5%)", "\n", "\rInstall: ExtractingPackage (15%)",
    "\rInstall: ExtractingPackage (16%)", "\n", "\rInstall: InstallingApplication (60%)", "\n",
    "\rInstall: Complete", "\n"};

TEST_F(Reader, FollowsTheOlderInstallersStreamToItsCompletion) {
  for (const auto& piece : kStream111) write(piece);
  finish_output();
  EXPECT_EQ(log_.phases(), (std::vector<std::string>{"transfer", "install", "install 5", "install 15", "install 16",
                                                     "install 60", "confirm"}));
}

TEST_F(Reader, AStreamThatStopsBeforeTheCompletionLineNeverConfirms) {
  // The phone was unplugged while it installed: the installer ends (with 0).
  for (std::size_t i = 0; i + 3 < kStream111.size(); ++i) write(kStream111[i]);
  finish_output();
  EXPECT_EQ(log_.phases().back(), "install 60");
}

TEST_F(Reader, ARepeatedCompletionLineConfirmsOnce) {
  write("Install: Complete\nInstall: Complete\nnoise\n");
  finish_output();
  EXPECT_EQ(log_.phases(), std::vector<std::string>{"confirm"});
}

struct ClassCase {
  const char* name;
  const char* output;
  ConnectionState::Kind state;
  const char* code;
  const char* message_start;
  friend void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.name; }
};

class Classify : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classify, FirstApplicableRowWins) {
  const auto& c = GetParam();
  const auto r = classify_error(c.output, ConnectionState{c.state, "UsbListNotRead"});
  EXPECT_EQ(r.code, c.code);
  EXPECT_TRUE(r.message.starts_with(c.message_start)) << r.message;
}

using CS = ConnectionState;
INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    ::testing::Values(
        ClassCase{"signature_any_case_even_disconnected", "Error: APPLICATIONVERIFICATIONFAILED", CS::disconnected,
                  "signature_rejected", "iPhone не подтвердил подпись"},
        ClassCase{"signature_by_code", "failed with 0xE8008016", CS::connected, "signature_rejected", "iPhone не"},
        ClassCase{"mismatch_before_storage", "StorageFull and BundleIdentifier", CS::connected, "package_mismatch",
                  "Идентификатор пакета не соответствует"},
        ClassCase{"storage", "Not enough space", CS::connected, "device_storage_full", "На iPhone недостаточно"},
        ClassCase{"incompatible", "MinimumOSVersion 17.0", CS::connected, "incompatible_os",
                  "Эта версия приложения несовместима"},
        ClassCase{"locked", "DeviceLocked", CS::unknown, "device_locked", "iPhone заблокирован."},
        ClassCase{"disconnected", "ERROR: Install failed", CS::disconnected, "device_disconnected",
                  "Связь с iPhone потеряна."},
        ClassCase{"broken_pipe_disconnected", "broken pipe", CS::disconnected, "device_disconnected", "Связь"},
        ClassCase{"broken_pipe_unknown", "write: Broken pipe", CS::unknown, "install_failed",
                  "Установка оборвалась, а проверить связь"},
        ClassCase{"broken_pipe_connected", "broken pipe", CS::connected, "install_interrupted",
                  "Передача файла на iPhone оборвалась"},
        ClassCase{"afc_word_connected", "AFC write error", CS::connected, "install_interrupted", "Передача"},
        // A temporary folder name in the copied path is no connection word.
        ClassCase{"afc_only_in_the_copied_path", "Copying '/home/u/Downloads/0afc1d2e/123.ipa' to device... DONE.\n"
                  "ERROR: Install failed", CS::connected, "install_failed", "iPhone отклонил установку."},
        ClassCase{"quoted_path_holding_a_quote", "Copying '/d/it's connection/1.ipa' to device... DONE.",
                  CS::connected, "install_failed", "iPhone отклонил установку."},
        ClassCase{"copy_line_cut_short", "Copying '/d/afc/1.ipa", CS::connected, "install_failed",
                  "iPhone отклонил установку."},
        ClassCase{"afc_after_the_path_counts", "Copying '/d/afc/1.ipa' to device... AFC Write error: -1",
                  CS::connected, "install_interrupted", "Передача"},
        ClassCase{"afc_on_a_later_line_counts", "Copying '/d/1.ipa' to device... \nCould not connect to AFC!",
                  CS::unknown, "install_failed", "Установка оборвалась, а проверить связь"},
        ClassCase{"no_connection_word_unknown", "ERROR: Install failed", CS::unknown, "install_failed",
                  "iPhone отклонил установку."},
        ClassCase{"empty_connected", "", CS::connected, "install_failed", "iPhone отклонил установку."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tamrisk::install
