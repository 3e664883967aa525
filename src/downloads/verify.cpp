#include "downloads/verify.hpp"

#include <zip.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/plist.hpp"
#include "platform/runtime.hpp"
#include "platform/zip.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::downloads {
namespace {

namespace zip = platform::zip;

constexpr std::size_t kMaxEntries = 100000;
constexpr std::uint64_t kMaxTotalSize = 17179869184ULL;  // 16 GiB
constexpr std::uint64_t kMaxPlistSize = 4194304;         // 4 MiB
// Below this much work one thread does the whole check. Each entry counts as
// its compressed bytes and a fixed cost for opening it (the inflater's set-up
// and its header, about what inflating 1 KiB takes).
constexpr std::uint64_t kParallelFrom = 8ULL << 20;
constexpr std::uint64_t kEntryCost = 1024;
// Each reading thread holds up to 2.6 MiB of buffers: the threads are capped
// so the check stays far below 64 MiB on machines with many processors.
constexpr std::size_t kMaxThreads = 16;

namespace msg {
constexpr const char* kNotFound = "Пакет не найден.";
constexpr const char* kBadArchive = "Apple вернула некорректный IPA.";
constexpr const char* kTooManyFiles = "Слишком много файлов в IPA.";
constexpr const char* kAmbiguous = "Неоднозначный пакет IPA.";
constexpr const char* kDamaged = "Повреждён архив IPA.";
constexpr const char* kTooLarge = "Слишком большой пакет.";
constexpr const char* kBadMetadata = "Некорректные метаданные IPA.";
constexpr const char* kIntegrity = "Нарушена целостность IPA.";
constexpr const char* kUnreadableMetadata = "Не удалось прочитать метаданные IPA.";
constexpr const char* kIdentity = "ID скачанного пакета не совпадает с выбранным приложением.";
constexpr const char* kVersion = "Apple выдала другую версию приложения, не ту, что была на iPhone. Файл не сохранён.";
}  // namespace msg

// The name as lenient readers see it: cut at a NUL, without a leading or
// doubled slash, "." components or trailing dots. Two entries that differ
// only in these are one file to some reader and two to another.
std::string normal_name(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  std::string out;
  out.reserve(name.size());
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part.find_first_not_of('.') != std::string_view::npos)
      while (part.ends_with('.')) part.remove_suffix(1);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = slash + 1;
  }
  return out;
}

// Whether `raw` is a name that lenient reading leaves as it is: printable
// ASCII without a leading, trailing or doubled slash and with no component
// ending in a dot. Nearly every name is; only the others are rewritten.
bool plain_name(std::string_view raw) {
  if (raw.empty() || raw.front() == '/' || raw.back() == '/' || raw.back() == '.') return false;
  char prev = '/';
  for (const char c : raw) {
    if (c < 0x20 || c > 0x7E) return false;
    if (c == '/' && (prev == '/' || prev == '.')) return false;
    prev = c;
  }
  return true;
}

// The names of one directory as lenient readers see them, each told apart
// from the ones before: open addressing over views of the entries' own names
// (and of the few rewritten ones, kept here), nothing allocated per name.
class NameSet {
 public:
  explicit NameSet(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < n + n / 2) capacity <<= 1;
    slots_.assign(capacity, 0);
    names_.reserve(n);
  }

  // The lenient form of `raw`; false when an earlier entry had it.
  bool insert(std::string_view raw, std::string_view& name) {
    if (plain_name(raw)) {
      name = raw;
    } else {
      rewritten_.push_back(normal_name(zip::decode_name(raw)));
      name = rewritten_.back();
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(name) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        names_.push_back(name);
        slots_[i] = static_cast<std::uint32_t>(names_.size());
        return true;
      }
      if (names_[slots_[i] - 1] == name) return false;
    }
  }

 private:
  std::vector<std::uint32_t> slots_;  // 1 + index into names_, 0 when free
  std::vector<std::string_view> names_;
  std::deque<std::string> rewritten_;  // stays put as it grows
};

// The Info.plist of the application bundle directly under Payload/.
bool is_main_info(std::string_view name) {
  return name.starts_with("Payload/") && name.ends_with(".app/Info.plist") &&
         std::count(name.begin(), name.end(), '/') == 2;
}
constexpr std::string_view kMetadataName = "iTunesMetadata.plist";

// A second main Info.plist is read and parsed like the first before it is
// refused as ambiguous.
enum class Kind : std::uint8_t { plain, main_info, metadata, another_main };

// The checks of one entry, in the order they are made; the first failing one
// of the first failing entry decides the answer.
enum class Stage : std::uint8_t { open, total_size, plist_size, data, plist_parse, second_main, none };

const char* stage_message(Stage s) {
  switch (s) {
    case Stage::open: return msg::kDamaged;
    case Stage::total_size: return msg::kTooLarge;
    case Stage::plist_size: return msg::kBadMetadata;
    case Stage::data: return msg::kIntegrity;
    case Stage::plist_parse: return msg::kUnreadableMetadata;
    case Stage::second_main: return msg::kAmbiguous;
    case Stage::none: break;
  }
  return msg::kIntegrity;
}

struct Failure {
  std::size_t index = std::numeric_limits<std::size_t>::max();
  Stage stage = Stage::none;
  bool before(const Failure& o) const { return index < o.index || (index == o.index && stage < o.stage); }
};

constexpr std::uint64_t kNoHeader = std::numeric_limits<std::uint64_t>::max();

// Work shared by the checking thread and its helpers on the blocking pool.
// Helpers that start late find nothing left and leave; the shared ownership
// keeps the file and the plan alive for them.
struct DataPass {
  zip::File file;
  std::vector<zip::Entry> entries;
  std::uint64_t directory_offset = 0;
  std::vector<zip::Run> runs;
  // What each local header told: where the data begins (kNoHeader when the
  // header cannot be read) and whether it names the entry as the directory
  // does. Each slot is written by the thread that took its run.
  std::vector<std::uint64_t> data_offsets;
  std::vector<std::uint8_t> same_names;
  std::vector<Kind> kinds;
  std::size_t limit = 0;  // entries from here on are not read: an earlier one fails by the directory alone

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_bad{std::numeric_limits<std::size_t>::max()};
  std::vector<Stage> results;  // likewise
  platform::PlistPtr main_info;
  platform::PlistPtr metadata;

  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;

  explicit DataPass(zip::File f) : file(std::move(f)) {}

  void note_bad(std::size_t i) {
    std::size_t seen = first_bad.load();
    while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
    }
  }

  // Runs of entries, each read as one block: every entry's local header (the
  // layout checks need them all) and, up to the limit, its data.
  void work() {
    zip::EntryReader reader;
    zip::Block block;
    std::string kept;
    for (;;) {
      const std::size_t r = next.fetch_add(1);
      if (r >= runs.size()) break;
      const zip::Run& run = runs[r];
      const bool loaded = run.end > run.begin && block.load(file, run.begin, run.end);
      const zip::Block* from = loaded ? &block : nullptr;
      for (std::size_t i = run.first; i < run.last; ++i) {
        const auto local = zip::read_local_header(file, entries[i], from);
        data_offsets[i] = local ? local->data_offset : kNoHeader;
        same_names[i] = local && local->same_name;
        if (i >= limit || i > first_bad.load()) continue;  // an earlier entry already decides
        check(i, reader, from, kept);
      }
    }
  }

  void check(std::size_t i, zip::EntryReader& reader, const zip::Block* block, std::string& kept) {
    const std::uint64_t data_offset = data_offsets[i];
    if (!zip::can_open(entries[i], data_offset != kNoHeader ? std::optional<std::uint64_t>(data_offset) : std::nullopt,
                       directory_offset)) {
      fail(i, Stage::open);
      return;
    }
    const Kind kind = kinds[i];
    const bool keep = kind != Kind::plain;
    kept.clear();
    if (!reader.read(file, entries[i], data_offset, keep ? &kept : nullptr, block)) {
      fail(i, Stage::data);
      return;
    }
    if (!keep) return;
    auto root = platform::plist_parse(kept);
    if (!root) {
      fail(i, Stage::plist_parse);
      return;
    }
    if (kind == Kind::main_info) main_info = std::move(root);
    if (kind == Kind::metadata) metadata = std::move(root);
  }

  void fail(std::size_t i, Stage stage) {
    results[i] = stage;
    note_bad(i);
  }

  void run_helper() {
    {
      std::lock_guard lock(mutex);
      ++active;
    }
    work();
    std::lock_guard lock(mutex);
    if (--active == 0) idle.notify_all();
  }
};

// Runs the pass on this thread and on `helpers` idle blocking-pool threads,
// and waits for every thread that took part.
void run_together(const std::shared_ptr<DataPass>& pass, std::size_t helpers) {
  for (std::size_t h = 0; h < helpers; ++h)
    platform::Runtime::get().post_blocking(platform::Task([pass] { pass->run_helper(); }));
  pass->work();
  std::unique_lock lock(pass->mutex);
  pass->idle.wait(lock, [&] { return pass->active == 0; });
}

std::size_t data_helpers(const DataPass& pass) {
  std::uint64_t compressed = 0;
  for (std::size_t i = 0; i < pass.limit; ++i) compressed += pass.entries[i].compressed_size + kEntryCost;
  if (compressed < kParallelFrom || pass.runs.size() < 2) return 0;
  return std::min({platform::usable_processors(), pass.runs.size(), kMaxThreads}) - 1;
}

std::optional<std::string> dict_string(plist_t root, const char* key) {
  if (!platform::plist_is_dict(root)) return std::nullopt;
  return platform::plist_string(platform::plist_dict_value(root, key));
}

constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint16_t kFlagDescriptor = 0x0008;
// A data descriptor takes 12 bytes at least, 24 with its signature and
// 64-bit sizes.
constexpr std::uint64_t kDescriptorSlack = 12;
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kNoEnd - b ? kNoEnd : a + b; }

VerifyResult refuse(const char* sentence) { return util::Err{std::string(sentence)}; }

// Whether the entries lie one after another from the start of the file to
// the directory, neither sharing bytes nor leaving bytes between them.
bool entries_tile_the_file(const DataPass& pass, std::uint64_t directory_offset) {
  struct Span {
    std::uint64_t start, end;
    std::uint64_t slack;  // bytes that may follow unaccounted: a data descriptor's optional parts
  };
  const auto span_of = [&](std::size_t i) {
    const auto& e = pass.entries[i];
    const std::uint64_t data_offset = pass.data_offsets[i];
    // An unreadable local header is reported when the entry is opened;
    // until then its fixed part, name and data stand for its extent.
    if (data_offset == kNoHeader)
      return Span{e.local_offset, saturating_add(saturating_add(e.local_offset, 30 + e.raw_name.size()), e.compressed_size),
                  kNoEnd};
    return Span{e.local_offset, zip::entry_end(e, data_offset).value_or(kNoEnd),
                (e.flags & kFlagDescriptor) ? kDescriptorSlack : 0};
  };
  std::uint64_t covered = 0, slack = 0;
  const auto follows = [&](const Span& s) {
    if (s.start < covered || s.start - covered > slack) return false;
    covered = s.end;
    slack = s.slack;
    return true;
  };
  const auto& entries = pass.entries;
  // Directories are in file order as a rule: then the spans are taken as
  // they come, else sorted first.
  const bool in_order = std::is_sorted(entries.begin(), entries.end(), [](const zip::Entry& a, const zip::Entry& b) {
    return a.local_offset < b.local_offset;
  });
  if (in_order) {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!follows(span_of(i))) return false;
  } else {
    std::vector<Span> spans;
    spans.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) spans.push_back(span_of(i));
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (const auto& s : spans)
      if (!follows(s)) return false;
  }
  return covered >= directory_offset || directory_offset - covered <= slack;
}

}  // namespace

std::optional<std::string> plist_integer_text(plist_t value) {
  if (auto i = platform::plist_integer(value)) {
    if (i->negative) return std::nullopt;
    return std::to_string(i->bits);
  }
  return platform::plist_string(value);
}

VerifyResult verify_package(const std::filesystem::path& path, const DownloadRequest& request) {
  auto file = zip::File::open(path);
  if (!file) return refuse(msg::kNotFound);
  auto dir = zip::read_central_directory(*file, kMaxEntries + 1);
  if (!dir) return refuse(msg::kBadArchive);
  if (dir->total_entries > kMaxEntries) return refuse(msg::kTooManyFiles);
  if (dir->another_end_record) return refuse(msg::kAmbiguous);

  const std::size_t n = dir->entries.size();
  auto pass = std::make_shared<DataPass>(*file);
  pass->entries = std::move(dir->entries);
  pass->directory_offset = dir->offset;
  const auto& entries = pass->entries;

  // Whatever two readers of the package could see differently makes it
  // ambiguous: two entries under one name (as lenient readers read names)
  // and a link in the application; the local headers are compared below.
  NameSet seen(n);
  pass->kinds.resize(n, Kind::plain);
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view name;
    const bool fresh = seen.insert(entries[i].raw_name, name);
    if (is_main_info(name))
      pass->kinds[i] = Kind::main_info;
    else if (name == kMetadataName)
      pass->kinds[i] = Kind::metadata;
    if (!fresh) return refuse(msg::kAmbiguous);
    if (zip::is_link(entries[i]) && (name == "Payload" || name.starts_with("Payload/"))) return refuse(msg::kAmbiguous);
  }

  // What the directory alone tells, entry by entry, up to the first entry
  // that fails by it; entries after that one are not read.
  Failure meta;
  std::uint64_t total = 0;
  bool have_main = false;
  for (std::size_t i = 0; i < n && meta.stage == Stage::none; ++i) {
    const auto& e = entries[i];
    if (e.size > kMaxTotalSize - total) {
      meta = {i, Stage::total_size};
      break;
    }
    total += e.size;
    Kind& kind = pass->kinds[i];
    if (kind != Kind::plain && e.size > kMaxPlistSize) {
      meta = {i, Stage::plist_size};
      break;
    }
    if (kind == Kind::main_info && have_main) {
      meta = {i, Stage::second_main};
      kind = Kind::another_main;
    }
    if (kind == Kind::main_info) have_main = true;
  }

  // One pass over the file: every local header, and every entry's data up to
  // the limit. An entry that cannot be opened fails there, before its data.
  pass->limit = meta.stage == Stage::none ? n : (meta.stage > Stage::data ? meta.index + 1 : meta.index);
  pass->results.assign(pass->limit, Stage::none);
  pass->data_offsets.resize(n);
  pass->same_names.resize(n);
  pass->runs = zip::plan_runs(entries, dir->offset, zip::kBlockSize);
  run_together(pass, data_helpers(*pass));

  // A local header naming its entry otherwise than the directory, entries
  // sharing bytes, and bytes between entries (a streaming reader would find
  // an entry there that the directory hides) are ambiguous too.
  for (std::size_t i = 0; i < n; ++i)
    if (pass->data_offsets[i] != kNoHeader && !pass->same_names[i]) return refuse(msg::kAmbiguous);
  if (!entries_tile_the_file(*pass, dir->offset)) return refuse(msg::kAmbiguous);

  Failure first = meta;
  for (std::size_t i = 0; i < pass->limit; ++i) {
    if (pass->results[i] == Stage::none) continue;
    const Failure f{i, pass->results[i]};
    if (f.before(first)) first = f;
    break;
  }
  if (first.stage != Stage::none) return refuse(stage_message(first.stage));

  const auto bundle_id = dict_string(pass->main_info.get(), "CFBundleIdentifier");
  std::optional<std::string> item_id;
  if (pass->metadata && platform::plist_is_dict(pass->metadata.get()))
    item_id = plist_integer_text(platform::plist_dict_value(pass->metadata.get(), "itemId"));
  // App Store IDs are numbers: a requested "0123" is the store's item 123.
  const auto number = [](std::string_view id) { return id.substr(std::min(id.find_first_not_of('0'), id.size())); };
  // An empty item id names no application, not even an all-zero ID.
  if (!bundle_id || !item_id || item_id->empty() || *bundle_id != request.bundle_id ||
      number(*item_id) != number(request.app_store_id))
    return refuse(msg::kIdentity);

  if (request.external_version_id && !request.external_version_id->empty()) {
    std::optional<std::string> package_id;
    if (platform::plist_is_dict(pass->metadata.get()))
      package_id =
          platform::plist_decimal_id(platform::plist_dict_value(pass->metadata.get(), "softwareVersionExternalIdentifier"));
    bool same = false;
    if (package_id) {
      const auto& wanted = *request.external_version_id;
      const auto first_digit = wanted.find_first_not_of('0');
      same = first_digit != std::string::npos && wanted.substr(first_digit) == *package_id;
    } else {
      const auto short_version = dict_string(pass->main_info.get(), "CFBundleShortVersionString");
      if (request.version && short_version) {
        const auto a = util::trim_white_space(*request.version);
        const auto b = util::trim_white_space(*short_version);
        same = !a.empty() && a == b;
      }
    }
    if (!same) return refuse(msg::kVersion);
  }
  return util::Unit{};
}

VerifyResult verify_blocking(std::string path, DownloadRequest request) {
  return verify_package(std::filesystem::path(std::move(path)), request);
}

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

ZipPtr open_zip(const std::filesystem::path& path) {
  int error = 0;
  return ZipPtr(zip_open(path.c_str(), ZIP_RDONLY, &error));
}

// The parsed property list of entry `index`, read whole (libzip tests the
// CRC-32 at its end); nothing when it is larger than 4 MiB or unreadable.
platform::PlistPtr read_plist_entry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > kMaxPlistSize)
    return nullptr;
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(archive, index, 0));
  if (!f) return nullptr;
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const zip_int64_t n = zip_fread(f.get(), bytes.data() + got, bytes.size() - got);
    if (n <= 0) return nullptr;
    got += static_cast<std::size_t>(n);
  }
  char extra = 0;
  if (zip_fread(f.get(), &extra, 1) != 0) return nullptr;
  return platform::plist_parse(bytes);
}

}  // namespace

std::optional<std::string> read_package_version(const std::filesystem::path& path) {
  auto archive = open_zip(path);
  if (!archive) return std::nullopt;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
    if (!name || !is_main_info(name)) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    if (st.size > kMaxPlistSize) continue;  // a larger one is passed over
    auto root = read_plist_entry(archive.get(), index);
    return dict_string(root.get(), "CFBundleShortVersionString");
  }
  return std::nullopt;
}

std::optional<std::string> read_package_external_version(const std::filesystem::path& path) {
  auto archive = open_zip(path);
  if (!archive) return std::nullopt;
  const zip_int64_t index = zip_name_locate(archive.get(), std::string(kMetadataName).c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return std::nullopt;
  auto root = read_plist_entry(archive.get(), static_cast<zip_uint64_t>(index));
  if (!platform::plist_is_dict(root.get())) return std::nullopt;
  return platform::plist_decimal_id(platform::plist_dict_value(root.get(), "softwareVersionExternalIdentifier"));
}

std::string PackageSidecar::serialize() const {
  Json out = Json::object();
  if (account_email) out["accountEmail"] = *account_email;
  out["appStoreId"] = app_store_id;
  out["bundleId"] = bundle_id;
  out["bytes"] = bytes;
  if (external_version_id) out["externalVersionId"] = *external_version_id;
  out["name"] = name;
  out["verified"] = verified;
  out["version"] = version;
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

PackageSidecar make_sidecar(const DownloadRequest& request, std::uint64_t bytes, std::optional<std::string> version,
                            std::optional<std::string> package_external_version,
                            std::optional<std::string> account_email) {
  PackageSidecar s;
  s.account_email = std::move(account_email);
  s.app_store_id = request.app_store_id;
  s.bundle_id = request.bundle_id;
  s.bytes = bytes;
  if (request.external_version_id && !request.external_version_id->empty())
    s.external_version_id = request.external_version_id;
  else
    s.external_version_id = std::move(package_external_version);
  s.name = util::take_printable(request.name, 200);
  s.version = version.value_or("");
  return s;
}

std::filesystem::path sidecar_path(const std::filesystem::path& package) {
  auto p = package;
  p.replace_extension("json");
  return p;
}

std::error_code write_sidecar(const std::filesystem::path& package, const PackageSidecar& sidecar) {
  // It holds the account's e-mail address: readable by the user alone.
  return util::write_file_atomic(sidecar_path(package), sidecar.serialize(),
                                 {.sync = true, .mode = 0600, .unique_temp = true});
}

}  // namespace tamrisk::downloads
