/*
 * Turns catalog entries into one byte string and back. The bytes are the magic, a 32-bit count,
 * and then the fields of each entry, with no padding and no field names. EncodeStoredList and
 * DecodeStoredList must therefore handle the same fields in the same order and widths, and a
 * change to one needs the same change to the other.
 */
#include "server/catalog/stored_list.h"

#include "server/common/sha256_text.h"

#include <cstdint>
#include <cstring>

namespace jov_server {

namespace {

constexpr std::string_view kMagic = "JOVL1";

// Copies the value in the machine's own byte order, so the reading side must share it. Callers
// name a fixed-width type to keep the layout independent of the argument's type.
template <typename T>
void Put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void PutText(std::string& out, std::string_view text) {
  Put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Consumes a view from the front without owning the bytes, which must outlive it. Every getter
// checks the remaining length before it copies. After a false the position may be past a text's
// length field, so decoding has to stop there.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  template <typename T>
  bool Get(T& value) {
    if (bytes_.size() < sizeof(T)) return false;
    std::memcpy(&value, bytes_.data(), sizeof(T));
    bytes_.remove_prefix(sizeof(T));
    return true;
  }
  bool GetBytes(void* to, std::size_t size) {
    if (bytes_.size() < size) return false;
    std::memcpy(to, bytes_.data(), size);
    bytes_.remove_prefix(size);
    return true;
  }
  bool GetText(std::string& text) {
    std::uint32_t size = 0;
    if (!Get(size) || bytes_.size() < size) return false;
    text.assign(bytes_.data(), size);
    bytes_.remove_prefix(size);
    return true;
  }
  bool Done() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

}  // namespace

std::string EncodeStoredList(const std::vector<CatalogEntry>& entries, const std::filesystem::path& catalogRoot) {
  std::string out(kMagic);
  Put<std::uint32_t>(out, static_cast<std::uint32_t>(entries.size()));
  for (const CatalogEntry& entry : entries) {
    PutText(out, entry.publishedPath);
    PutText(out, entry.file.lexically_relative(catalogRoot).generic_string());
    Put<std::uint32_t>(out, entry.size);
    Put<std::int64_t>(out, entry.mtimeNs);
    out.append(reinterpret_cast<const char*>(entry.revision.data()), entry.revision.size());
    out.push_back(entry.useManifest ? '\1' : '\0');
    out.append(reinterpret_cast<const char*>(entry.digest.data()), entry.digest.size());
  }
  return out;
}

std::optional<std::vector<CatalogEntry>> DecodeStoredList(std::string_view encoded,
                                                          const std::filesystem::path& catalogRoot) {
  if (encoded.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  Reader in(encoded.substr(kMagic.size()));
  std::uint32_t count = 0;
  // The count is checked before the vector is sized, so a damaged one is refused without
  // allocating for it.
  if (!in.Get(count) || count > kMaxListEntries) return std::nullopt;
  std::vector<CatalogEntry> entries(count);
  for (CatalogEntry& entry : entries) {
    std::string relative;
    char useManifest = 0;
    if (!in.GetText(entry.publishedPath) || !in.GetText(relative) || !in.Get(entry.size) || !in.Get(entry.mtimeNs) ||
        !in.GetBytes(entry.revision.data(), entry.revision.size()) || !in.Get(useManifest) ||
        !in.GetBytes(entry.digest.data(), entry.digest.size())) {
      return std::nullopt;
    }
    // Only a place below the catalog: a row from elsewhere must not name
    // any other file.
    const std::filesystem::path place(relative);
    // Joining an absolute path to the root would discard the root, so it is refused before the
    // join below.
    if (relative.empty() || place.is_absolute()) return std::nullopt;
    for (const auto& part : place) {
      if (part == "..") return std::nullopt;
    }
    entry.file = catalogRoot / place;
    entry.useManifest = useManifest != 0;
  }
  // Bytes left over mean that the count and the content disagree, so the whole list is refused.
  if (!in.Done()) return std::nullopt;
  return entries;
}

// The modification times are part of the encoded bytes, so lists that differ only in one of them
// get different keys.
std::string StoredListKey(std::string_view encoded) { return Sha256Hex(encoded); }

}  // namespace jov_server
