#include "platform/zip.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tamrisk::platform::zip {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocator64Size = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kOut = 64 * 1024;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// a + b, or nothing when it does not fit.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

// Code page 437, upper half, as Unicode code points.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Sequential reads over one range of the file through a fixed buffer, so a
// large directory never has to be held whole.
class RangeReader {
 public:
  RangeReader(const File& file, std::uint64_t begin, std::uint64_t end) : file_(file), pos_(begin), end_(end) {}

  // Gives `len` bytes of the range, or false when it ends first.
  bool take(std::size_t len, std::string& out) {
    out.clear();
    while (out.size() < len) {
      if (at_ == buf_.size()) {
        if (!fill()) return false;
      }
      const std::size_t n = std::min(len - out.size(), buf_.size() - at_);
      out.append(buf_.data() + at_, n);
      at_ += n;
    }
    return true;
  }
  bool done() const { return at_ == buf_.size() && pos_ == end_; }

 private:
  bool fill() {
    if (pos_ >= end_) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end_ - pos_));
    buf_.resize(n);
    if (!file_.read_at(pos_, buf_.data(), n)) return false;
    pos_ += n;
    at_ = 0;
    return true;
  }
  const File& file_;
  std::uint64_t pos_;
  std::uint64_t end_;
  std::string buf_;
  std::size_t at_ = 0;
};

struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t dir_size = 0;
  std::uint64_t dir_offset = 0;
  std::uint64_t dir_limit = 0;  // the directory must end here or before
  bool another = false;         // a second end signature after the directory
};

std::optional<EndRecord> read_end_record(const File& file) {
  const std::uint64_t size = file.size();
  if (size < kEndSize) return std::nullopt;
  // The end record closes the file, followed only by its comment.
  const std::uint64_t span = std::min<std::uint64_t>(size, kEndSize + 0xFFFF);
  std::vector<unsigned char> tail(static_cast<std::size_t>(span));
  if (!file.read_at(size - span, tail.data(), tail.size())) return std::nullopt;
  std::optional<std::size_t> at;
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndSig && i + kEndSize + le16(&tail[i + 20]) == tail.size()) {
      at = i;
      break;
    }
  }
  if (!at) return std::nullopt;
  const unsigned char* e = &tail[*at];
  const std::uint64_t end_pos = size - span + *at;
  const std::uint16_t disk = le16(e + 4), dir_disk = le16(e + 6);
  const std::uint16_t here = le16(e + 8), total = le16(e + 10);
  EndRecord r;
  r.entries = total;
  r.dir_size = le32(e + 12);
  r.dir_offset = le32(e + 16);
  r.dir_limit = end_pos;

  // A ZIP64 locator just before the end record names the ZIP64 end record.
  bool zip64 = false;
  if (end_pos >= kLocator64Size) {
    unsigned char loc[kLocator64Size];
    if (!file.read_at(end_pos - kLocator64Size, loc, sizeof loc)) return std::nullopt;
    if (le32(loc) == kLocator64Sig) {
      zip64 = true;
      if (le32(loc + 4) != 0 || le32(loc + 16) != 1) return std::nullopt;  // several disks
      const std::uint64_t at64 = le64(loc + 8);
      if (end_pos < kLocator64Size + kEnd64Size || at64 > end_pos - kLocator64Size - kEnd64Size)
        return std::nullopt;
      unsigned char e64[kEnd64Size];
      if (!file.read_at(at64, e64, sizeof e64) || le32(e64) != kEnd64Sig) return std::nullopt;
      const std::uint64_t record = le64(e64 + 4);
      if (record < kEnd64Size - 12 || record > end_pos || at64 + record + 12 > end_pos - kLocator64Size)
        return std::nullopt;
      if (le32(e64 + 16) != 0 || le32(e64 + 20) != 0 || le64(e64 + 24) != le64(e64 + 32)) return std::nullopt;
      r.entries = le64(e64 + 32);
      r.dir_size = le64(e64 + 40);
      r.dir_offset = le64(e64 + 48);
      r.dir_limit = at64;
    }
  }
  if (!zip64) {
    if (disk != 0 || dir_disk != 0 || here != total) return std::nullopt;
    if (total == 0xFFFF || r.dir_size == 0xFFFFFFFF || r.dir_offset == 0xFFFFFFFF) return std::nullopt;
  }
  const auto dir_end = add(r.dir_offset, r.dir_size);
  if (!dir_end || *dir_end > r.dir_limit) return std::nullopt;
  // Between the directory and the end of the file only the ZIP64 records and
  // this end record belong; another end signature there (in the comment, or
  // a record left from another archive) is a second archive to some reader.
  const std::uint64_t tail_start = size - span;
  for (std::size_t i = *dir_end > tail_start ? static_cast<std::size_t>(*dir_end - tail_start) : 0;
       i + 4 <= tail.size(); ++i) {
    if (i != *at && le32(&tail[i]) == kEndSig) {
      r.another = true;
      break;
    }
  }
  // Every directory entry takes at least its fixed part.
  if (r.entries > r.dir_size / kCentralSize) return std::nullopt;
  return r;
}

// Takes the ZIP64 values an entry announces with all-ones fields from its
// extra field, in their fixed order. False when they are missing or short.
bool resolve_zip64(std::string_view extra, Entry& e, std::uint32_t csize32, std::uint32_t size32,
                   std::uint32_t offset32, std::uint16_t disk16, std::uint32_t& disk) {
  const bool need_size = size32 == 0xFFFFFFFF, need_csize = csize32 == 0xFFFFFFFF;
  const bool need_offset = offset32 == 0xFFFFFFFF, need_disk = disk16 == 0xFFFF;
  disk = disk16;
  if (!need_size && !need_csize && !need_offset && !need_disk) return true;
  std::size_t i = 0;
  while (i + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + i);
    const std::uint16_t id = le16(p), len = le16(p + 2);
    if (i + 4 + len > extra.size()) return false;
    if (id == 0x0001) {
      const auto* v = p + 4;
      std::size_t left = len;
      auto take64 = [&](std::uint64_t& out) {
        if (left < 8) return false;
        out = le64(v);
        v += 8;
        left -= 8;
        return true;
      };
      if (need_size && !take64(e.size)) return false;
      if (need_csize && !take64(e.compressed_size)) return false;
      if (need_offset && !take64(e.local_offset)) return false;
      if (need_disk) {
        if (left < 4) return false;
        disk = le32(v);
      }
      return true;
    }
    i += 4 + len;
  }
  return false;
}

}  // namespace

std::optional<File> File::open(const std::filesystem::path& path) {
  std::error_code ec;
  const int fd = util::open_regular_file(path, ec);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return File(std::move(owned), static_cast<std::uint64_t>(st.st_size));
}

bool File::read_at(std::uint64_t offset, void* out, std::size_t len) const {
  auto* p = static_cast<char*>(out);
  while (len > 0) {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    const ssize_t n = ::pread(fd_->get(), p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<CentralDirectory> read_central_directory(const File& file, std::size_t keep) {
  const auto end = read_end_record(file);
  if (!end) return std::nullopt;
  CentralDirectory dir;
  dir.total_entries = end->entries;
  dir.offset = end->dir_offset;
  dir.end = end->dir_offset + end->dir_size;
  dir.another_end_record = end->another;
  dir.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(end->entries, keep)));
  RangeReader in(file, end->dir_offset, end->dir_offset + end->dir_size);
  std::string fixed, name, extra, comment;
  for (std::uint64_t n = 0; n < end->entries; ++n) {
    if (!in.take(kCentralSize, fixed)) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(fixed.data());
    if (le32(h) != kCentralSig) return std::nullopt;
    Entry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    const std::uint32_t csize32 = le32(h + 20), size32 = le32(h + 24);
    const std::uint16_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    const std::uint16_t disk16 = le16(h + 34);
    e.made_by = le16(h + 4);
    e.external_attributes = le32(h + 38);
    const std::uint32_t offset32 = le32(h + 42);
    if (!in.take(name_len, name) || !in.take(extra_len, extra) || !in.take(comment_len, comment)) return std::nullopt;
    e.compressed_size = csize32;
    e.size = size32;
    e.local_offset = offset32;
    std::uint32_t disk = 0;
    if (!resolve_zip64(extra, e, csize32, size32, offset32, disk16, disk)) return std::nullopt;
    if (disk != 0 || e.local_offset >= end->dir_offset) return std::nullopt;
    if (dir.entries.size() < keep) {
      e.raw_name = name;
      dir.entries.push_back(std::move(e));
    }
  }
  // Bytes left over in the directory would be entries that some readers see
  // and others do not.
  if (!in.done()) return std::nullopt;
  return dir;
}

std::string decode_name(std::string_view raw) {
  if (util::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    util::append_utf8(out, b < 0x80 ? static_cast<char32_t>(b) : static_cast<char32_t>(kCp437High[b - 0x80]));
  }
  return out;
}

bool is_link(const Entry& entry) {
  constexpr std::uint16_t kUnix = 3;
  constexpr std::uint32_t kTypeMask = 0170000, kLink = 0120000;
  return (entry.made_by >> 8) == kUnix && ((entry.external_attributes >> 16) & kTypeMask) == kLink;
}

namespace {

// The local header from its bytes `h` (`have` of them are there: the fixed
// part at least). The name is compared only when all of it is there.
std::optional<LocalHeader> parse_local_header(const unsigned char* h, std::size_t have, const Entry& entry) {
  if (le32(h) != kLocalSig) return std::nullopt;
  const std::uint16_t name_len = le16(h + 26);
  const auto data_offset = add(entry.local_offset, kLocalSize + static_cast<std::uint64_t>(name_len) + le16(h + 28));
  if (!data_offset) return std::nullopt;
  LocalHeader local{*data_offset, false};
  if (name_len == entry.raw_name.size() && have >= kLocalSize + name_len)
    local.same_name = std::memcmp(h + kLocalSize, entry.raw_name.data(), name_len) == 0;
  return local;
}

}  // namespace

std::optional<LocalHeader> read_local_header(const File& file, const Entry& entry) {
  // The fixed part and the name, read at once when the name is short.
  unsigned char h[kLocalSize + 256];
  const std::size_t want = kLocalSize + std::min<std::size_t>(entry.raw_name.size(), 256);
  const bool have_name = file.read_at(entry.local_offset, h, want);
  if (!have_name && !file.read_at(entry.local_offset, h, kLocalSize)) return std::nullopt;
  if (!have_name || entry.raw_name.size() <= 256) return parse_local_header(h, have_name ? want : kLocalSize, entry);
  auto local = parse_local_header(h, kLocalSize, entry);
  if (local && le16(h + 26) == entry.raw_name.size()) {
    std::string name(entry.raw_name.size(), '\0');
    local->same_name = file.read_at(entry.local_offset + kLocalSize, name.data(), name.size()) && name == entry.raw_name;
  }
  return local;
}

std::optional<LocalHeader> read_local_header(const File& file, const Entry& entry, const Block* block) {
  if (block) {
    if (const unsigned char* h = block->find(entry.local_offset, kLocalSize + entry.raw_name.size()))
      return parse_local_header(h, kLocalSize + entry.raw_name.size(), entry);
  }
  return read_local_header(file, entry);
}

std::vector<Run> plan_runs(const std::vector<Entry>& entries, std::uint64_t directory_offset, std::size_t block) {
  std::vector<Run> runs;
  const std::size_t alone = block / 4;
  Run run;
  auto close = [&](std::size_t next) {
    if (run.last > run.first) runs.push_back(run);
    run = Run{next, next, 0, 0};
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Where the entry's bytes end: the next entry's start when it lies after
    // this one, else an estimate (a run never goes past an entry like that).
    const std::uint64_t next = i + 1 < entries.size() ? entries[i + 1].local_offset : directory_offset;
    const bool ordered = next > e.local_offset;
    const std::uint64_t extent =
        ordered ? next - e.local_offset : kLocalSize + e.raw_name.size() + e.compressed_size + 24;
    if (extent > alone || e.compressed_size > alone) {
      close(i);
      runs.push_back(Run{i, i + 1, 0, 0});
      run = Run{i + 1, i + 1, 0, 0};
      continue;
    }
    // A run grows only by an entry that starts where it ends.
    if (run.last > run.first && (e.local_offset != run.end || run.end - run.begin + extent > block)) close(i);
    if (run.last == run.first) run.begin = run.end = e.local_offset;
    run.end = std::min<std::uint64_t>(e.local_offset + extent, std::max(e.local_offset, directory_offset));
    run.last = i + 1;
    if (!ordered || run.end != e.local_offset + extent) close(i + 1);
  }
  close(entries.size());
  return runs;
}

bool Block::load(const File& file, std::uint64_t begin, std::uint64_t end) {
  size_ = 0;
  if (end <= begin || end - begin > std::numeric_limits<std::size_t>::max()) return false;
  const auto len = static_cast<std::size_t>(end - begin);
  if (!file.read_at(begin, bytes_.reserve(len), len)) return false;
  begin_ = begin;
  size_ = len;
  return true;
}

const unsigned char* Block::find(std::uint64_t offset, std::uint64_t len) const {
  if (size_ == 0 || offset < begin_ || offset - begin_ > size_ || len > size_ - (offset - begin_)) return nullptr;
  return bytes_.data() + (offset - begin_);
}

std::optional<std::uint64_t> entry_end(const Entry& entry, std::uint64_t data_offset) {
  const std::uint64_t descriptor = (entry.flags & kFlagDescriptor) ? 12 : 0;
  const auto end = add(data_offset, entry.compressed_size);
  if (!end) return std::nullopt;
  return add(*end, descriptor);
}

bool can_open(const Entry& entry, std::optional<std::uint64_t> data_offset, std::uint64_t directory_offset) {
  if (entry.flags & kFlagEncrypted) return false;
  if (entry.method != 0 && entry.method != 8) return false;
  if (!data_offset) return false;
  const auto data_end = add(*data_offset, entry.compressed_size);
  return data_end && *data_end <= directory_offset;
}

EntryReader::EntryReader() = default;

EntryReader::~EntryReader() {
  if (z_ready_) inflateEnd(&z_);
  libdeflate_free_decompressor(whole_);
}

bool EntryReader::read(const File& file, const Entry& entry, std::uint64_t data_offset, std::string* keep,
                       const Block* block) {
  if (block) {
    if (const unsigned char* data = block->find(data_offset, entry.compressed_size)) return read_memory(data, entry, keep);
  }
  if (entry.method == 0) return read_stored(file, entry, data_offset, keep);
  if (entry.method != 8) return false;
  if (entry.compressed_size <= kWholeEntryLimit && entry.size <= kWholeEntryLimit)
    return read_deflated_whole(file, entry, data_offset, keep);
  return read_deflated(&file, entry, data_offset, keep, nullptr);
}

bool EntryReader::read_memory(const unsigned char* data, const Entry& entry, std::string* keep) {
  if (entry.method == 0) {
    if (entry.compressed_size != entry.size) return false;
    const auto size = static_cast<std::size_t>(entry.size);
    if (libdeflate_crc32(0, data, size) != entry.crc32) return false;
    if (keep) keep->append(reinterpret_cast<const char*>(data), size);
    return true;
  }
  if (entry.method != 8) return false;
  if (entry.size <= kWholeEntryLimit) return inflate_whole(data, entry, keep);
  return read_deflated(nullptr, entry, 0, keep, data);
}

bool EntryReader::read_deflated_whole(const File& file, const Entry& entry, std::uint64_t data_offset,
                                      std::string* keep) {
  const auto csize = static_cast<std::size_t>(entry.compressed_size);
  // Made once at the limit: no growing copies are left behind.
  unsigned char* in = whole_in_.reserve(kWholeEntryLimit);
  if (csize > 0 && !file.read_at(data_offset, in, csize)) return false;
  return inflate_whole(in, entry, keep);
}

bool EntryReader::inflate_whole(const unsigned char* in, const Entry& entry, std::string* keep) {
  if (!whole_ && !(whole_ = libdeflate_alloc_decompressor())) return false;
  const auto csize = static_cast<std::size_t>(entry.compressed_size);
  const auto size = static_cast<std::size_t>(entry.size);
  unsigned char* out = whole_out_.reserve(kWholeEntryLimit);
  // Exactly the declared size or nothing: a stream that gives more or less
  // fails here, and nothing past the buffer is ever written.
  if (libdeflate_deflate_decompress(whole_, in, csize, out, size, nullptr) != LIBDEFLATE_SUCCESS) return false;
  if (libdeflate_crc32(0, out, size) != entry.crc32) return false;
  if (keep) keep->append(reinterpret_cast<const char*>(out), size);
  return true;
}

bool EntryReader::read_stored(const File& file, const Entry& entry, std::uint64_t data_offset, std::string* keep) {
  if (entry.compressed_size != entry.size) return false;
  in_.reserve(kChunk);
  std::uint32_t crc = 0;
  std::uint64_t left = entry.size;
  std::uint64_t at = data_offset;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_.size()));
    if (!file.read_at(at, in_.data(), n)) return false;
    crc = libdeflate_crc32(crc, in_.data(), n);
    if (keep) keep->append(reinterpret_cast<const char*>(in_.data()), n);
    at += n;
    left -= n;
  }
  return crc == entry.crc32;
}

bool EntryReader::read_deflated(const File* file, const Entry& entry, std::uint64_t data_offset, std::string* keep,
                                const unsigned char* memory) {
  if (!z_ready_) {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return false;
    z_ready_ = true;
  } else if (inflateReset(&z_) != Z_OK) {
    return false;
  }
  if (!memory) in_.reserve(kChunk);
  out_.reserve(kOut);
  std::uint32_t crc = 0;
  std::uint64_t in_left = entry.compressed_size;
  std::uint64_t at = data_offset;
  std::uint64_t produced = 0;
  z_.avail_in = 0;
  for (;;) {
    if (z_.avail_in == 0 && in_left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left, memory ? kChunk : in_.size()));
      if (memory) {
        z_.next_in = const_cast<unsigned char*>(memory + (at - data_offset));
      } else {
        if (!file->read_at(at, in_.data(), n)) return false;
        z_.next_in = in_.data();
      }
      at += n;
      in_left -= n;
      z_.avail_in = static_cast<uInt>(n);
    }
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const std::size_t got = out_.size() - z_.avail_out;
    // Never take more than the entry announced: an archive bomb stops here.
    if (got > entry.size - produced) return false;
    produced += got;
    crc = libdeflate_crc32(crc, out_.data(), got);
    if (keep) keep->append(reinterpret_cast<const char*>(out_.data()), got);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR) {
      // No progress possible: the compressed data ended before the stream did.
      if (z_.avail_in == 0 && in_left == 0) return false;
      continue;
    }
    if (rc != Z_OK) return false;
  }
  return produced == entry.size && crc == entry.crc32;
}

}  // namespace tamrisk::platform::zip
