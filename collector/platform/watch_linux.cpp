// inotify: one watch per directory (it does not watch subtrees), added as
// directories appear and dropped as they leave.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "collector/base/strfmt.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/watch.hpp"

namespace platform {
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make adding a watch fail when the path has turned into a file or
// symbolic link since it was listed. IN_EXCL_UNLINK silences files that are deleted but still
// open.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                           IN_EXCL_UNLINK;

// File systems whose changes made elsewhere never reach local inotify.
bool isRemoteFileSystem(long type) {
  // Where long has 32 bits, values such as 0xFF534D42 arrive negative; the cast lets them match.
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, cloud drives)
    case 0x01021997:  // 9P
    case 0x564C:      // NCP
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
      return true;
    default:
      return false;
  }
}

// An empty dir is the tree's root and an empty name is the directory itself, so neither leaves a
// stray slash: "" and "a" give "a", "a" and "b" give "a/b".
std::string joinRel(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return dir;
  return dir + "/" + std::string(name);
}

// The slash check keeps siblings apart: docs/a is under docs, docs2 is not.
bool isUnder(const std::string& path, const std::string& dir) {
  return dir.empty() || path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// Maps each watch both ways: a tree knows the descriptor of each directory, and owners_ leads from
// a descriptor back to trees and paths. Watch fills both maps through AddTree, and Wait reads
// events and lets Handle update them as directories come and go. There is no lock, so callers must
// not use one watcher from several threads at once.
class InotifyWatcher : public Watcher {
 public:
  explicit InotifyWatcher(int fd) : fd_(fd) {}
  ~InotifyWatcher() override { ::close(fd_); }

  base::Result<int> Watch(const fs::path& root, std::function<bool(std::string_view)> skip_dir) override {
    struct statfs sfs;
    if (::statfs(root.c_str(), &sfs) != 0) return std::unexpected(PathError("statfs", root, errno));
    if (isRemoteFileSystem(sfs.f_type)) {
      return base::Fail(base::Sprintf("%s: network file system, changes are not notified", root.string()));
    }
    const int id = next_tree_++;
    // Registered before the walk because AddTree looks the tree up by id; if the walk fails,
    // Unwatch removes the watches made so far.
    trees_[id] = Tree{.Root = root, .SkipDir = std::move(skip_dir), .Dirs = {}};
    if (auto added = AddTree(id, ""); !added) {
      Unwatch(id);
      return std::unexpected(added.error());
    }
    return id;
  }

  void Unwatch(int id) override {
    auto tree = trees_.find(id);
    if (tree == trees_.end()) return;
    for (const auto& [rel, wd] : tree->second.Dirs) DropWatch(wd, id);
    trees_.erase(tree);
  }

  std::vector<WatchChange> Wait(std::chrono::milliseconds timeout) override {
    std::vector<WatchChange> out;
    struct pollfd pfd {
      .fd = fd_, .events = POLLIN, .revents = 0
    };
    // poll takes a negative timeout as endless, so it is raised to 0 here.
    int ready = ::poll(&pfd, 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
    if (ready <= 0) return out;
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;  // EAGAIN: drained
      // Records vary in length: a header followed by ev->len bytes of padded name, so each step is
      // computed from the record itself.
      for (char* p = buffer; p < buffer + n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        Handle(*ev, out);
      }
    }
    return out;
  }

 private:
  struct Tree {
    fs::path Root;
    std::function<bool(std::string_view)> SkipDir;
    std::map<std::string, int> Dirs;  // relative directory → watch descriptor
  };
  // inotify returns the same descriptor when one directory is added twice, so overlapping trees
  // share a watch and each has its own entry here.
  struct Owner {
    int Tree;
    std::string Rel;
  };

  // Watches `rel` (a directory of the tree) and every directory below it.
  base::Status AddTree(int id, const std::string& rel) {
    Tree& tree = trees_.at(id);
    const fs::path top = rel.empty() ? tree.Root : tree.Root / rel;
    return Walk(top, [&](const WalkEntry& entry) -> base::Result<WalkAction> {
      if (!entry.IsDir()) return WalkAction::Continue;
      // The root is watched even if its own name would be skipped.
      if (!entry.RelPath().empty() && tree.SkipDir(entry.Name())) return WalkAction::SkipDir;
      // The walk's paths start at top, so rel is put in front: rel "a" and entry "b/c" give
      // "a/b/c".
      const std::string dir = joinRel(rel, entry.RelPath());
      const fs::path full = dir.empty() ? tree.Root : tree.Root / dir;
      int wd = ::inotify_add_watch(fd_, full.c_str(), kMask);
      if (wd < 0) {
        int err = errno;
        // Gone or replaced meanwhile: its parent's event reports it.
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) return WalkAction::SkipDir;
        return std::unexpected(PathError("inotify_add_watch", full, err));
      }
      tree.Dirs[dir] = wd;
      auto& owners = owners_[wd];
      bool known = false;
      for (Owner& o : owners) {
        // One entry per tree and descriptor: a directory seen again only has its path updated,
        // otherwise each event would be reported twice.
        if (o.Tree == id) {
          o.Rel = dir;
          known = true;
        }
      }
      if (!known) owners.push_back(Owner{id, dir});
      return WalkAction::Continue;
    });
  }

  // The kernel watch goes only with its last owner, so unwatching one tree leaves an overlapping
  // one working.
  void DropWatch(int wd, int id) {
    auto it = owners_.find(wd);
    if (it == owners_.end()) return;
    std::erase_if(it->second, [&](const Owner& o) { return o.Tree == id; });
    if (it->second.empty()) {
      ::inotify_rm_watch(fd_, wd);
      owners_.erase(it);
    }
  }

  // Forgets the watches of `rel` and below (a directory that left the tree).
  void DropSubtree(int id, const std::string& rel) {
    Tree& tree = trees_.at(id);
    for (auto it = tree.Dirs.lower_bound(rel); it != tree.Dirs.end() && isUnder(it->first, rel);) {
      DropWatch(it->second, id);
      it = tree.Dirs.erase(it);
    }
  }

  void Handle(const struct inotify_event& ev, std::vector<WatchChange>& out) {
    // An overflow event belongs to no descriptor, so it has to be handled before the lookup, and
    // each tree is marked as Lost.
    if (ev.mask & IN_Q_OVERFLOW) {
      for (const auto& [id, tree] : trees_)
        out.push_back(WatchChange{.Tree = id, .RelPath = {}, .MaybeDir = true, .Lost = true});
      return;
    }
    auto owners_it = owners_.find(ev.wd);
    // Events queued before a watch was removed can still arrive; they have no owner any more.
    if (owners_it == owners_.end()) return;
    const std::vector<Owner> owners = owners_it->second;  // copied: handling may change the map
    const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    for (const Owner& owner : owners) {
      if (!trees_.contains(owner.Tree)) continue;
      Tree& tree = trees_.at(owner.Tree);
      if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // A subdirectory leaving is reported by its parent; the root leaving
        // (or its watch breaking) leaves nothing to go on.
        if (owner.Rel.empty()) {
          out.push_back(WatchChange{.Tree = owner.Tree, .RelPath = {}, .MaybeDir = true, .Lost = true});
          // IN_IGNORED says that the kernel has already removed the watch, so the root's entries
          // are dropped as well.
          if (ev.mask & IN_IGNORED) {
            tree.Dirs.erase("");
            DropWatch(ev.wd, owner.Tree);
          }
        }
        continue;
      }
      const std::string rel = joinRel(owner.Rel, name);
      if (ev.mask & IN_ISDIR) {
        // Skipped directories are neither watched nor reported when they come or go.
        if (tree.SkipDir(name)) continue;
        if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) DropSubtree(owner.Tree, rel);
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
          // Files written before the new watches took hold are found by the
          // reader walking the reported directory.
          if (auto added = AddTree(owner.Tree, rel); !added) {
            out.push_back(WatchChange{.Tree = owner.Tree, .RelPath = {}, .MaybeDir = true, .Lost = true});
          }
        }
      }
      out.push_back(WatchChange{
          .Tree = owner.Tree, .RelPath = rel, .MaybeDir = (ev.mask & IN_ISDIR) != 0, .Lost = false});
    }
  }

  int fd_;
  int next_tree_ = 1;
  std::map<int, Tree> trees_;
  std::map<int, std::vector<Owner>> owners_;  // watch descriptor → the trees' directories it is
};

}  // namespace

// Wait reads until nothing is left, which needs IN_NONBLOCK: a blocking descriptor would hang on
// the last read. IN_CLOEXEC keeps it out of programs started later.
base::Result<std::unique_ptr<Watcher>> NewWatcher() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(base::Sprintf("inotify_init1: %s", std::strerror(errno)));
  return std::make_unique<InotifyWatcher>(fd);
}

}  // namespace platform
