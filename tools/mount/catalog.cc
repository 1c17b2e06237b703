#include "catalog.h"

#include <errno.h>

#include <unordered_set>
#include <utility>

namespace mount {

bool usable_name(const std::string& name) {
  // Longer than NAME_MAX, the kernel refuses the name and with it the rest
  // of the folder.
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool extends(const std::string& parent_id, const std::string& id) {
  return id.size() > parent_id.size() + 1 && id.compare(0, parent_id.size(), parent_id) == 0 &&
         id[parent_id.size()] == '/';
}

namespace {

// "/a/b" -> "/a" and "b"; "/a" -> "/" and "a".
void split(const std::string& path, std::string* parent, std::string* name) {
  size_t cut = path.rfind('/');
  *parent = cut == 0 ? "/" : path.substr(0, cut);
  *name = path.substr(cut + 1);
}

// A listing's entries as they are added: usable names only, the first of
// two equal names wins.
class Builder {
 public:
  explicit Builder(std::vector<Entry>* out) : out_(out) {}
  void add(Entry e) {
    if (!usable_name(e.name) || !seen_.insert(e.name).second) return;
    out_->push_back(std::move(e));
  }

 private:
  std::vector<Entry>* out_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

Catalog::Catalog(const Server& server, std::chrono::milliseconds cache_time)
    : server_(server), cache_time_(cache_time) {}

template <typename F>
int Catalog::ask(F&& f) {
  {
    std::unique_lock<std::mutex> g(turn_mu_);
    if (!turn_free_.wait_for(g, std::chrono::milliseconds(server_.timeout_ms),
                             [&] { return !turn_taken_; }))
      return -EIO;  // another request is stuck on a silent server
    turn_taken_ = true;
  }
  struct Release {
    Catalog* c;
    ~Release() {
      {
        std::lock_guard<std::mutex> g(c->turn_mu_);
        c->turn_taken_ = false;
      }
      c->turn_free_.notify_one();
    }
  } release{this};
  bool fresh = !conn_.connected();
  if (fresh) {
    client_err e = conn_.connect(server_.host, server_.port, server_.opt);
    if (!e.ok()) {
      report(e);
      return -EIO;
    }
  }
  client_err e = f(conn_);
  // A kept connection the server has closed is opened afresh by the next
  // request: retry once. Silence is not retried, so that a gone server
  // costs one time-out.
  if (!e.ok() && !fresh && e.fault == client_fault::closed) e = f(conn_);
  if (e.ok()) return 0;
  report(e);
  return -EIO;
}

int Catalog::fetch_roots(Listing* out) {
  std::vector<folder_record> roots;
  std::vector<file_record> files;
  int rc = ask([&](client_conn& c) { return c.folders(&roots); });
  if (rc != 0) return rc;
  // Folders cannot tell a file root from an empty folder root; Files can,
  // as the file records whose FullName is a root name. Asked only when
  // needed: the answer holds every file directly in every root and may be
  // longer than the server sends, in which case all roots show as folders.
  bool ask_files = false;
  for (const folder_record& r : roots) ask_files |= !r.has_sub;
  if (ask_files && ask([&](client_conn& c) { return c.files(&files); }) != 0) files.clear();
  Builder b(&out->entries);
  for (const folder_record& r : roots) {
    Entry e;
    e.name = r.name;
    e.id = r.full_name;
    e.folder = true;
    for (const file_record& f : files) {
      if (!r.has_sub && f.full_name == r.full_name) {
        e.folder = false;
        e.file = f;
        break;
      }
    }
    b.add(std::move(e));
  }
  return 0;
}

int Catalog::fetch(const std::string& path, const std::string& id, Listing* out) {
  out->fetched = Clock::now();
  if (path == "/") return fetch_roots(out);
  std::vector<folder_record> subs;
  std::vector<file_record> files;
  client_err last;
  int rc = ask([&](client_conn& c) {
    client_err e = c.sub_folders(id, &subs);
    return last = e.ok() ? c.open_folder(id, &files) : e;
  });
  // The server closes the connection rather than send a listing longer
  // than its max_string.
  if (rc != 0 && last.fault == client_fault::closed) return kTooLong;
  if (rc != 0) return rc;
  Builder b(&out->entries);
  // A record that does not extend its folder's identifier is not inside
  // it: a subfolder such as that would make the tree endless.
  for (const folder_record& r : subs) {
    if (!extends(id, r.full_name)) continue;
    Entry e;
    e.name = r.name;
    e.id = r.full_name;
    e.folder = true;
    b.add(std::move(e));
  }
  for (const file_record& r : files) {
    if (!extends(id, r.full_name)) continue;
    Entry e;
    e.name = r.name;
    e.file = r;
    b.add(std::move(e));
  }
  return 0;
}

int Catalog::listing(const std::string& path, std::shared_ptr<const Listing>* out) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = listings_.find(path);
    if (it != listings_.end() && Clock::now() - it->second->fetched < cache_time_) {
      *out = it->second;
      return 0;
    }
  }
  std::string id;
  if (path != "/") {
    Entry self;
    int rc = find(path, &self);
    if (rc != 0) return rc;
    if (!self.folder) return -ENOTDIR;
    id = self.id;
  }
  auto fresh = std::make_shared<Listing>();
  int rc = fetch(path, id, fresh.get());
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> g(mu_);
  // Sizes belong to the listing they were asked under.
  std::string below = path == "/" ? "/" : path + "/";
  for (auto it = sizes_.lower_bound(below); it != sizes_.end() && it->first.starts_with(below);) {
    if (it->first.find('/', below.size()) == std::string::npos)
      it = sizes_.erase(it);
    else
      ++it;
  }
  listings_[path] = fresh;
  *out = std::move(fresh);
  return 0;
}

int Catalog::find(const std::string& path, Entry* out) {
  std::string parent, name;
  split(path, &parent, &name);
  std::shared_ptr<const Listing> l;
  int rc = listing(parent, &l);
  if (rc == kTooLong) return find_unlisted(parent, name, out);
  if (rc != 0) return rc;
  for (const Entry& e : l->entries) {
    if (e.name == name) {
      *out = e;
      return 0;
    }
  }
  return -ENOENT;
}

// A file of a folder too long to list: OpenFile takes its FullName alone,
// and a size above 0 says the server has it. An empty file cannot be told
// from none this way and stays unseen, as do subfolders.
int Catalog::find_unlisted(const std::string& parent, const std::string& name, Entry* out) {
  Entry dir;
  int rc = find(parent, &dir);
  if (rc != 0) return rc == kTooLong ? -EIO : rc;
  if (!dir.folder) return -ENOTDIR;
  if (!usable_name(name)) return -ENOENT;
  Entry e;
  e.name = name;
  e.file.name = name;
  e.file.full_name = dir.id + "/" + name;
  uint64_t size = 0;
  rc = ask([&](client_conn& c) { return c.open_file(e.file, &size); });
  if (rc != 0) return rc;
  if (size == 0) return -ENOENT;
  e.size = size;
  *out = std::move(e);
  return 0;
}

int Catalog::stat(const std::string& path, Entry* out) {
  if (path == "/") {
    *out = Entry{};
    out->folder = true;
    return 0;
  }
  int rc = find(path, out);
  if (rc == kTooLong) return -EIO;
  if (rc != 0 || out->folder || out->size > 0) return rc;  // a size: asked just now
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sizes_.find(path);
    if (it != sizes_.end()) {
      out->size = it->second;
      return 0;
    }
  }
  uint64_t size = 0;
  rc = ask([&](client_conn& c) { return c.open_file(out->file, &size); });
  if (rc != 0) return rc;
  out->size = size;
  std::lock_guard<std::mutex> g(mu_);
  sizes_[path] = size;
  return 0;
}

int Catalog::list(const std::string& path, std::vector<Entry>* out) {
  std::shared_ptr<const Listing> l;
  int rc = listing(path, &l);
  if (rc == kTooLong) return -EIO;
  if (rc != 0) return rc;
  *out = l->entries;
  return 0;
}

}  // namespace mount
