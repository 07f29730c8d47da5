// FSEvents: one stream per tree, file-level events delivered on a private
// dispatch queue and handed to Wait through a locked list.
#include <CoreServices/CoreServices.h>
#include <sys/mount.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "collector/base/strfmt.hpp"
#include "collector/platform/fs.hpp"
#include "collector/platform/watch.hpp"

namespace platform {
namespace {

// Turns FSEvents callbacks into WatchChange entries. Watch starts a stream for a tree, callback
// appends to pending_ on the dispatch queue, and Wait takes the whole list at once. mu_ guards
// trees_, next_tree_ and pending_ between the calling threads and the queue.
class FSEventsWatcher : public Watcher {
 public:
  FSEventsWatcher() : queue_(dispatch_queue_create("ostrel.watch", DISPATCH_QUEUE_SERIAL)) {}
  ~FSEventsWatcher() override {
    // Unwatch erases from trees_, which would invalidate the iterator of a loop over the map, so
    // the ids are copied first.
    std::vector<int> ids;
    for (const auto& [id, tree] : trees_) ids.push_back(id);
    for (int id : ids) Unwatch(id);
    dispatch_release(queue_);
  }

  base::Result<int> Watch(const fs::path& root, std::function<bool(std::string_view)> skip_dir) override {
    struct statfs sfs;
    if (::statfs(root.c_str(), &sfs) != 0) return std::unexpected(PathError("statfs", root, errno));
    if ((sfs.f_flags & MNT_LOCAL) == 0) {
      return base::Fail(base::Sprintf("%s: network file system, changes are not notified", root.string()));
    }
    // FSEvents reports real paths (/private/var/..., resolved links); the
    // tree is matched against the resolved root.
    char real[PATH_MAX];
    if (::realpath(root.c_str(), real) == nullptr) return std::unexpected(PathError("realpath", root, errno));

    std::lock_guard lock(mu_);
    const int id = next_tree_++;
    auto tree = std::make_unique<Tree>();
    tree->Owner = this;
    tree->Id = id;
    tree->Root = real;
    tree->SkipDir = std::move(skip_dir);
    CFStringRef path = CFStringCreateWithCString(nullptr, real, kCFStringEncodingUTF8);
    CFArrayRef paths =
        CFArrayCreate(nullptr, reinterpret_cast<const void**>(&path), 1, &kCFTypeArrayCallBacks);
    // The stream gets a bare pointer to the tree, with no retain or release callbacks. Moving the
    // unique_ptr into trees_ later leaves the Tree at the same address, so the pointer holds until
    // Unwatch destroys it.
    FSEventStreamContext context{0, tree.get(), nullptr, nullptr, nullptr};
    // Events start from now, with no replay of history. With NoDefer the first event after a quiet
    // spell comes at once and later ones are batched for up to 0.05 seconds. WatchRoot adds the
    // RootChanged event, which callback reports as lost changes.
    tree->Stream = FSEventStreamCreate(nullptr, &FSEventsWatcher::callback, &context, paths,
                                       kFSEventStreamEventIdSinceNow, 0.05,
                                       kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagNoDefer |
                                           kFSEventStreamCreateFlagWatchRoot);
    CFRelease(paths);
    CFRelease(path);
    if (tree->Stream == nullptr)
      return base::Fail(base::Sprintf("%s: FSEventStreamCreate failed", root.string()));
    FSEventStreamSetDispatchQueue(tree->Stream, queue_);
    if (!FSEventStreamStart(tree->Stream)) {
      FSEventStreamInvalidate(tree->Stream);
      FSEventStreamRelease(tree->Stream);
      return base::Fail(base::Sprintf("%s: FSEventStreamStart failed", root.string()));
    }
    trees_[id] = std::move(tree);
    return id;
  }

  void Unwatch(int id) override {
    std::unique_ptr<Tree> tree;
    {
      std::lock_guard lock(mu_);
      auto it = trees_.find(id);
      if (it == trees_.end()) return;
      tree = std::move(it->second);
      trees_.erase(it);
    }
    // Stopping waits for a callback in flight, which takes mu_: outside it.
    FSEventStreamStop(tree->Stream);
    // tree is a local, so the Tree outlives the stream that points to it and is destroyed on
    // return.
    FSEventStreamInvalidate(tree->Stream);
    FSEventStreamRelease(tree->Stream);
  }

  std::vector<WatchChange> Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so changes queued between calls are returned at
    // once. A timeout gives an empty vector.
    cv_.wait_for(lock, timeout, [&] { return !pending_.empty(); });
    std::vector<WatchChange> out;
    out.swap(pending_);
    return out;
  }

 private:
  struct Tree {
    FSEventsWatcher* Owner = nullptr;
    int Id = 0;
    std::string Root;
    std::function<bool(std::string_view)> SkipDir;
    FSEventStreamRef Stream = nullptr;
  };

  static void callback(ConstFSEventStreamRef, void* info, size_t count, void* event_paths,
                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
    auto* tree = static_cast<Tree*>(info);
    auto** paths = static_cast<char**>(event_paths);
    FSEventsWatcher* self = tree->Owner;
    std::lock_guard lock(self->mu_);
    for (size_t i = 0; i < count; ++i) {
      const FSEventStreamEventFlags f = flags[i];
      if (f & (kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagUserDropped |
               kFSEventStreamEventFlagKernelDropped | kFSEventStreamEventFlagRootChanged)) {
        // Once events were dropped or the root changed, single paths say too little, so the entry
        // names just the tree, with an empty RelPath.
        self->pending_.push_back(
            WatchChange{.Tree = tree->Id, .RelPath = {}, .MaybeDir = true, .Lost = true});
        continue;
      }
      std::string_view path = paths[i];
      if (!path.starts_with(tree->Root)) continue;
      path.remove_prefix(tree->Root.size());
      while (path.starts_with('/')) path.remove_prefix(1);
      // Changes inside skipped directories are of no interest to the reader.
      bool skipped = false;
      // Tests each directory part, but not the last part, as no slash follows it. With root
      // /private/var/docs, /private/var/docs/a/b/c.txt becomes a/b/c.txt, and SkipDir sees a and
      // b. It runs under mu_, so it must not call back into the watcher.
      for (size_t start = 0, slash; (slash = path.find('/', start)) != std::string_view::npos;
           start = slash + 1) {
        if (tree->SkipDir(path.substr(start, slash - start))) skipped = true;
      }
      if (!skipped)
        self->pending_.push_back(WatchChange{.Tree = tree->Id,
                                             .RelPath = std::string(path),
                                             .MaybeDir = (f & kFSEventStreamEventFlagItemIsDir) != 0,
                                             .Lost = false});
    }
    self->cv_.notify_all();
  }

  dispatch_queue_t queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchChange> pending_;
  // Ids are not reused. Unwatch leaves entries in pending_, so Wait can still return a change for
  // a removed tree, and its id cannot be taken for a newer tree's.
  int next_tree_ = 1;
  std::map<int, std::unique_ptr<Tree>> trees_;
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> NewWatcher() {
  return std::make_unique<FSEventsWatcher>();
}

}  // namespace platform
