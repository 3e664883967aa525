// ZIP archives as application packages use them. The central directory is
// read here by hand, because the package checks need what general ZIP
// libraries keep to themselves: entry offsets (to refuse overlapping entries),
// raw name bytes (to decode non-UTF-8 names as code page 437) and ZIP64
// fields checked before they are trusted. Entry data is inflated bounded by
// the declared size, and its CRC-32 is tested at its end: entries up to 1 MiB
// whole by libdeflate (about twice as fast as zlib), larger ones streamed
// through zlib, every CRC-32 by libdeflate. Small entries that follow one
// another in the file are read together, one block for a run of them, so a
// package of many tiny files costs a read per block rather than two per file.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"

struct libdeflate_decompressor;

namespace tamrisk::platform::zip {

// A file opened for reading at offsets; safe to share between threads.
class File {
 public:
  // Nothing when the path cannot be opened or is not a regular file.
  static std::optional<File> open(const std::filesystem::path& path);

  std::uint64_t size() const { return size_; }
  // Reads exactly `len` bytes at `offset`; false on a short read or an error.
  bool read_at(std::uint64_t offset, void* out, std::size_t len) const;

 private:
  File(UniqueFd fd, std::uint64_t size) : fd_(std::make_shared<UniqueFd>(std::move(fd))), size_(size) {}
  std::shared_ptr<UniqueFd> fd_;
  std::uint64_t size_ = 0;
};

// One entry of the central directory, with its ZIP64 values resolved.
struct Entry {
  std::string raw_name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // uncompressed
  std::uint64_t local_offset = 0;
  std::uint16_t made_by = 0;              // "version made by": the high byte names the system
  std::uint32_t external_attributes = 0;  // on Unix the mode in the high half
};

// Whether the entry is a symbolic link (a Unix mode of type link).
bool is_link(const Entry& entry);

struct CentralDirectory {
  std::vector<Entry> entries;     // in directory order, at most the kept number
  std::uint64_t total_entries = 0;  // all entries the directory holds
  std::uint64_t offset = 0;       // where the directory begins
  std::uint64_t end = 0;          // where it ends
  // Another end record after the directory: readers that search from the
  // front, or take the last signature, would see another archive.
  bool another_end_record = false;
};

// Reads and checks the central directory. Keeps at most `keep` entries but
// checks every one. Nothing when the archive has no sound directory.
std::optional<CentralDirectory> read_central_directory(const File& file, std::size_t keep);

// The entry name as text: the bytes themselves when they are valid UTF-8,
// otherwise decoded as code page 437.
std::string decode_name(std::string_view raw);

// An entry's local header: where its data begins and whether it names the
// entry as the directory does; nothing when it cannot be read or lacks its
// signature.
struct LocalHeader {
  std::uint64_t data_offset = 0;
  bool same_name = false;
};
std::optional<LocalHeader> read_local_header(const File& file, const Entry& entry);

// A byte buffer that is not cleared when made: only the pages that are
// written become resident.
class Buffer {
 public:
  // At least `n` bytes; what they held is kept only while the size suffices.
  unsigned char* reserve(std::size_t n) {
    if (n > size_) {
      data_ = std::make_unique_for_overwrite<unsigned char[]>(n);
      size_ = n;
    }
    return data_.get();
  }
  unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
};

// Consecutive entries (in directory order) whose bytes lie one after another
// in the file: [first, last) and the file range [begin, end) they occupy. An
// entry too large to share a block forms a run of its own with an empty range.
struct Run {
  std::size_t first = 0;
  std::size_t last = 0;
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Groups the entries into runs of at most `block` bytes each; entries above a
// quarter of `block` stand alone. Every entry belongs to exactly one run, and
// the runs are in directory order. An entry's bytes reach to where the next
// one begins (or to the directory); when the next one does not lie after it,
// the run ends there.
std::vector<Run> plan_runs(const std::vector<Entry>& entries, std::uint64_t directory_offset, std::size_t block);

// Read size of the runs the package check plans.
inline constexpr std::size_t kBlockSize = 256 * 1024;

// The bytes of one run, read at once. Lookups that fall outside it (an entry
// whose local header holds more than the directory lets one expect) go to the
// file instead, so a block only ever saves reads.
class Block {
 public:
  // Reads [begin, end) of the file; false (and empty) when it cannot.
  bool load(const File& file, std::uint64_t begin, std::uint64_t end);
  // The bytes [offset, offset + len) when the block holds all of them.
  const unsigned char* find(std::uint64_t offset, std::uint64_t len) const;

 private:
  Buffer bytes_;
  std::uint64_t begin_ = 0;
  std::size_t size_ = 0;
};

// The local header, taken from `block` when it holds the header and its name.
std::optional<LocalHeader> read_local_header(const File& file, const Entry& entry, const Block* block);

// The end of the bytes an entry occupies (its data, and the shortest data
// descriptor when it announces one), for telling overlapping entries apart.
std::optional<std::uint64_t> entry_end(const Entry& entry, std::uint64_t data_offset);

// Whether an entry can be opened: neither encrypted nor compressed by a method
// other than stored or Deflate, with a sound local header, and its data
// before the central directory.
bool can_open(const Entry& entry, std::optional<std::uint64_t> data_offset, std::uint64_t directory_offset);

// Entries whose compressed and uncompressed sizes are both at most this are
// read and inflated whole, through two buffers of this size per reader.
inline constexpr std::size_t kWholeEntryLimit = 1u << 20;

// Reads entries to their end. One reader per thread; its buffers and inflate
// state are reused from entry to entry.
class EntryReader {
 public:
  EntryReader();
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // Inflates the entry whose data begins at `data_offset`. True when it gives
  // exactly its declared size and its CRC-32 matches; it never produces more
  // than the declared size. When `keep` is given the data is appended to it.
  // The data is taken from `block` when it holds all of it.
  bool read(const File& file, const Entry& entry, std::uint64_t data_offset, std::string* keep = nullptr,
            const Block* block = nullptr);

 private:
  bool read_memory(const unsigned char* data, const Entry& entry, std::string* keep);
  bool read_stored(const File& file, const Entry& entry, std::uint64_t data_offset, std::string* keep);
  // Streams through zlib; the compressed bytes come from `memory` when given,
  // else from the file in chunks.
  bool read_deflated(const File* file, const Entry& entry, std::uint64_t data_offset, std::string* keep,
                     const unsigned char* memory);
  bool read_deflated_whole(const File& file, const Entry& entry, std::uint64_t data_offset, std::string* keep);
  bool inflate_whole(const unsigned char* in, const Entry& entry, std::string* keep);

  z_stream z_{};
  bool z_ready_ = false;
  libdeflate_decompressor* whole_ = nullptr;
  Buffer in_;
  Buffer out_;
  Buffer whole_in_;
  Buffer whole_out_;
};

}  // namespace tamrisk::platform::zip
