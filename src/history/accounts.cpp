#include "history/accounts.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sys/random.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cctype>
#include <map>
#include <mutex>

#include "core/email.hpp"
#include "devices/masking.hpp"
#include "history/journal.hpp"
#include "platform/crypto.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::history {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::string_view kDeriveInfo = "zembra.account-fp.v1";
constexpr std::string_view kMessageLabel = "zembra.account.v1";

// The keys read or made during this process, by data folder. The mutex is
// timed so that a caller never waits long for a slow disk.
std::timed_mutex key_mutex;
std::map<fs::path, std::string> key_cache;

std::optional<std::string> read_key(const fs::path& path) {
  std::string bytes;
  if (util::read_file(path, bytes, 4096) || bytes.size() != kKeyBytes) return std::nullopt;
  return bytes;
}

// Makes a fresh key and puts it in place only if no key is there yet (a hard
// link never replaces a file), so two makers agree on one key.
std::optional<std::string> make_key(const fs::path& path) {
  std::string key(kKeyBytes, '\0');
  if (::getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) return std::nullopt;
  util::AtomicWriteOptions options;
  options.mode = 0600;
  options.unique_temp = true;
  options.sync = true;
  fs::path temp = path;
  temp += ".new";
  if (util::write_file_atomic(temp, key, options)) return std::nullopt;
  const int linked = ::link(temp.c_str(), path.c_str());
  ::unlink(temp.c_str());
  if (linked == 0) return key;
  return read_key(path);
}

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool is_core_char(char32_t c) {
  return u_isUAlphabetic(static_cast<UChar32>(c)) ||
         u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE || c == U'@' ||
         c == U'.' || c == U'_' || c == U'-' || c == U'+';
}

}  // namespace

std::optional<std::string> fingerprint_key(shell::AppHandle& app, std::chrono::milliseconds wait) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  std::unique_lock lock(key_mutex, std::defer_lock);
  if (!lock.try_lock_for(wait)) return std::nullopt;
  if (auto it = key_cache.find(*dir); it != key_cache.end()) return it->second;
  if (!make_private_dirs(*dir, "")) return std::nullopt;
  std::error_code ec;
  const fs::path path = *dir / kFingerprintKeyFile;
  auto key = read_key(path);
  if (!key) {
    // A missing key is made; a damaged one (a torn write of another
    // program) cannot give the old fingerprints back and is replaced.
    if (fs::exists(path, ec)) fs::remove(path, ec);
    key = make_key(path);
  }
  if (key) key_cache.emplace(*dir, *key);
  return key;
}

std::optional<std::string> fingerprint_with_key(std::string_view key, std::string_view hash) {
  if (hash.size() != 64 || !all_hex(hash)) return std::nullopt;
  std::uint8_t working[32];
  static const std::uint8_t kZeroSalt[32] = {};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return std::nullopt;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return std::nullopt;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(kZeroSalt), sizeof kZeroSalt),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kDeriveInfo.data()),
                                        kDeriveInfo.size()),
      OSSL_PARAM_construct_end()};
  const int derived = EVP_KDF_derive(ctx, working, sizeof working, params);
  EVP_KDF_CTX_free(ctx);
  if (derived != 1) return std::nullopt;

  std::string message(kMessageLabel);
  message.push_back('\0');
  message += util::ascii_lower(hash);
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  if (HMAC(EVP_sha256(), working, sizeof working, reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), mac, &mac_len) == nullptr)
    return std::nullopt;
  OPENSSL_cleanse(working, sizeof working);
  return platform::hex_lower(mac, 16);
}

std::optional<std::string> account_fingerprint(shell::AppHandle& app, std::string_view hash) {
  if (hash.size() != 64 || !all_hex(hash)) return std::nullopt;
  auto key = fingerprint_key(app);
  if (!key) return std::nullopt;
  return fingerprint_with_key(*key, hash);
}

std::optional<Account> account_for_attempt(shell::AppHandle& app, const std::optional<AccountInput>& input) {
  if (!input || !input->email) return std::nullopt;
  const std::string email(util::trim_white_space(*input->email));
  if (email.empty()) return std::nullopt;
  std::optional<std::string> mask;
  std::optional<std::string> own_hash;
  if (email.find('*') != std::string::npos) {
    mask = mask_email(email);
  } else if (auto hash = util::email_hash(email)) {
    mask = devices::mask_email(email);
    own_hash = std::move(hash);
  } else {
    mask = mask_email(email);
  }
  if (!mask) return std::nullopt;
  std::optional<std::string> given;
  if (input->hash && input->hash->size() == 64) given = input->hash;
  Account account{std::move(*mask), std::nullopt};
  if (own_hash)
    account.fp = account_fingerprint(app, *own_hash);
  else if (given)
    account.fp = account_fingerprint(app, *given);
  return account;
}

std::optional<std::string> mask_email(std::string_view text) {
  const std::string lowered = util::unicode_lower(util::trim_white_space(text));
  const auto at = lowered.find('@');
  if (at == std::string::npos) return std::nullopt;
  const std::string_view local = std::string_view(lowered).substr(0, at);
  const auto stars = local.find("***");
  if (stars == std::string_view::npos) return devices::mask_email(lowered);
  // Masked already: keep it only when it has the form a mask has.
  const std::string_view head = local.substr(0, stars);
  const std::string_view tail = local.substr(stars + 3);
  const std::size_t head_n = util::char_count(head);
  const std::size_t tail_n = util::char_count(tail);
  if (head_n < 1 || head_n > 3 || tail_n > 2) return std::nullopt;
  if (head.find('*') != std::string_view::npos || tail.find('*') != std::string_view::npos) return std::nullopt;
  if (at + 1 >= lowered.size() || lowered.size() > 120) return std::nullopt;
  return lowered;
}

std::string redact_emails(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto sp = text.find(' ', start);
    const auto piece = text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    out += piece.find('@') != std::string_view::npos ? std::string_view("Apple ID") : piece;
    if (sp == std::string_view::npos) break;
    out.push_back(' ');
    start = sp + 1;
  }
  return out;
}

std::string mask_contact_tokens(std::string_view piece) {
  // The core: the piece without the punctuation around it.
  std::size_t begin = piece.size(), end = 0;
  std::size_t i = 0;
  while (i < piece.size()) {
    const std::size_t at = i;
    const char32_t c = util::detail::decode_one(piece, i);
    if (is_core_char(c)) {
      if (begin == piece.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return std::string(piece);
  const std::string_view core = piece.substr(begin, end - begin);
  std::string replacement;
  if (core.find('@') != std::string_view::npos) {
    auto masked = mask_email(core);
    if (!masked) return "***";
    replacement = std::move(*masked);
  } else {
    std::size_t hex = 0;
    bool only_hex_and_dash = true;
    for (char c : core) {
      if (std::isxdigit(static_cast<unsigned char>(c)))
        ++hex;
      else if (c != '-')
        only_hex_and_dash = false;
    }
    if (!only_hex_and_dash || hex <= 23) return std::string(piece);
    replacement = "***";
  }
  return std::string(piece.substr(0, begin)) + replacement + std::string(piece.substr(end));
}

}  // namespace tamrisk::history
