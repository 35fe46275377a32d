// check-store's half on the content store: the contents the releases
// list, a page at a time in key order, against the store's folders of two
// digits walked in the same order, one folder at a time.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/history/folder_listing.h"
#include "server/history/store_check.h"

namespace jov_server {

namespace {

constexpr std::size_t kPage = 1000;

bool IsHex(std::string_view text) { return text.find_first_not_of("0123456789abcdef") == std::string_view::npos; }
bool IsContentKey(std::string_view name) { return name.size() == 64 && IsHex(name); }

// The store's own files that are no content: the creates' lock and the
// temporaries of copies under way.
bool IsStoresOwn(std::string_view name) { return name == ".lock" || name.starts_with(".incoming-"); }

// The folders of the contents' smaller forms (releases/content_forms.h),
// which release create makes from listed contents and store-prune takes
// away with them: derived from the contents, not checked here.
bool IsFormsFolder(const FolderEntry& entry) { return entry.folder && (entry.name == "zstd" || entry.name == "patch"); }

// Where a content is in the store (ContentStore::PathOf).
std::string StorePath(const std::string& key) { return key.substr(0, 2) + "/" + key; }

// The listed contents, read a page at a time as the walk asks.
class ListedStream {
 public:
  explicit ListedStream(Storage& storage) : storage_(storage) {}

  // The next listed content, none at the end; false on a failure.
  bool Peek(const ListedContent*& next, std::string& error) {
    if (at_ == page_.size() && !ended_) {
      const std::string after = page_.empty() ? std::string() : page_.back().key;
      const auto page = storage_.ListedContentsAfter(after, kPage);
      if (!page) {
        error = "cannot read the releases' files: " + storage_.LastError();
        return false;
      }
      for (const ListedContent& content : *page) {
        // The walk's order is the bytes'; a database that orders keys
        // otherwise would make the comparison report falsely.
        if (!last_.empty() && !(last_ < content.key)) {
          error = "the database orders the content keys unlike their bytes (" + last_ + ", then " + content.key +
                  ")";
          return false;
        }
        last_ = content.key;
      }
      ended_ = page->size() < kPage;
      page_ = std::move(*page);
      at_ = 0;
    }
    next = at_ < page_.size() ? &page_[at_] : nullptr;
    return true;
  }
  void Pop() { ++at_; }

 private:
  Storage& storage_;
  std::vector<ListedContent> page_;
  std::size_t at_ = 0;
  bool ended_ = false;
  std::string last_;
};

class ContentCheck {
 public:
  ContentCheck(Storage& storage, const DisagreementSink& report, StoreCheckCounts& counts)
      : listed_(storage), report_(report), counts_(counts) {}

  // Every listed content before `key` (all of them for none) is missing.
  bool MissingUpTo(const std::string* key, std::string& error) {
    for (;;) {
      const ListedContent* next = nullptr;
      if (!listed_.Peek(next, error)) return false;
      if (next == nullptr || (key != nullptr && !(next->key < *key))) return true;
      ++counts_.listedContents;
      Report({StoreDisagreement::Kind::kMissing, true, StorePath(next->key), next->size, 0, next->releaseId});
      listed_.Pop();
    }
  }

  // A content file of the store, in key order.
  bool File(const std::string& key, std::uint64_t size, std::string& error) {
    ++counts_.contentFiles;
    if (!MissingUpTo(&key, error)) return false;
    const ListedContent* next = nullptr;
    if (!listed_.Peek(next, error)) return false;
    if (next == nullptr || next->key != key) {
      Report({StoreDisagreement::Kind::kUnlisted, true, StorePath(key), 0, size, 0});
      return true;
    }
    ++counts_.listedContents;
    if (next->size != size) {
      Report({StoreDisagreement::Kind::kOtherSize, true, StorePath(key), next->size, size, next->releaseId});
    }
    listed_.Pop();
    return true;
  }

  // A file where no content belongs (a stray name, a content in another
  // folder than its key's): nothing can name it.
  void Stray(const std::string& path, std::uint64_t size) {
    ++counts_.contentFiles;
    Report({StoreDisagreement::Kind::kUnlisted, true, path, 0, size, 0});
  }

 private:
  void Report(const StoreDisagreement& disagreement) {
    ++counts_.disagreements;
    report_(disagreement);
  }

  ListedStream listed_;
  const DisagreementSink& report_;
  StoreCheckCounts& counts_;
};

}  // namespace

bool CheckContentStore(Storage& storage, const std::filesystem::path& store, const DisagreementSink& report,
                       StoreCheckCounts& counts, std::string& error) {
  const int root = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    error = "cannot open the content store " + store.string() + ": " + std::strerror(errno);
    return false;
  }
  std::vector<FolderEntry> top;
  const bool listed = ListFolder(root, top);
  const int listError = errno;
  ContentCheck check(storage, report, counts);
  bool ok = listed;
  if (!listed) error = "cannot read the content store " + store.string() + ": " + std::strerror(listError);
  for (std::size_t i = 0; ok && i < top.size(); ++i) {
    const FolderEntry& entry = top[i];
    const bool prefixFolder = entry.folder && entry.name.size() == 2 && IsHex(entry.name);
    if (!prefixFolder) {
      if (!IsStoresOwn(entry.name) && !IsFormsFolder(entry)) check.Stray(entry.name, entry.size);
      continue;
    }
    const int folder = OpenFolderBelow(root, entry.name);
    std::vector<FolderEntry> files;
    if (folder < 0 || !ListFolder(folder, files)) {
      error = "cannot read " + (store / entry.name).string() + ": " + std::strerror(errno);
      if (folder >= 0) close(folder);
      ok = false;
      break;
    }
    close(folder);
    for (const FolderEntry& file : files) {
      const std::string path = entry.name + "/" + file.name;
      if (!file.regular || !IsContentKey(file.name) || !file.name.starts_with(entry.name)) {
        check.Stray(path, file.size);
      } else if (!check.File(file.name, file.size, error)) {
        ok = false;
        break;
      }
    }
  }
  close(root);
  return ok && check.MissingUpTo(nullptr, error);
}

}  // namespace jov_server
