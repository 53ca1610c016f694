/*
 * Runs thumbnail work on background threads fed from a bounded queue. `queue` adds a picture and
 * wakes one worker; `run_jobs` takes pictures from the front and runs each one without holding the
 * lock. The mutex guards the queue, the thread list and the stop flag, which is never reset.
 */
#include "thumbnails/thumbnail_jobs.h"

#include <pthread.h>

#include <algorithm>

#include "base/log.h"
#include "thumbnails/log_targets.h"
#include "thumbnails/thumbnails.h"

namespace quorvel::thumbnails {

namespace {}  // namespace

ThumbnailJobs::ThumbnailJobs(ThumbnailJobsOptions options) : options_(std::move(options)) {}

ThumbnailJobs::~ThumbnailJobs() { stop(); }

bool ThumbnailJobs::queue(const std::filesystem::path& picture) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || waiting_.size() >= options_.queue_limit) return false;
    // Only waiting pictures are compared: one that is already being worked on can be queued again.
    if (std::find(waiting_.begin(), waiting_.end(), picture) != waiting_.end()) return false;
    waiting_.push_back(picture);
    // A configured count of 0 still starts one thread, otherwise queued pictures would never run.
    while (threads_.size() < std::max<std::size_t>(options_.threads, 1)) {
      threads_.emplace_back([this] { run_jobs(); });
      pthread_setname_np(threads_.back().native_handle(), "quorvel-thumbs");
    }
  }
  work_available_.notify_one();
  return true;
}

std::size_t ThumbnailJobs::stop() {
  std::vector<std::thread> threads;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped = waiting_.size();
    waiting_.clear();
    // Taken out so the joins run unlocked, as workers need the mutex to see the flag. A later call
    // finds nothing left and returns 0.
    threads.swap(threads_);
  }
  work_available_.notify_all();
  for (auto& thread : threads) thread.join();
  return dropped;
}

void ThumbnailJobs::run_jobs() {
  for (;;) {
    std::filesystem::path picture;
    {
      std::unique_lock lock(mutex_);
      work_available_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      picture = std::move(waiting_.front());
      waiting_.pop_front();
    }
    run_one(picture);
  }
}

void ThumbnailJobs::run_one(const std::filesystem::path& picture) {
  // An exception leaving a thread's function would end the process.
  try {
    if (options_.run) return options_.run(picture);
    auto attachments =
        options_.attachments_dir
            ? options_.attachments_dir()
            : Result<std::filesystem::path>(fail(std::string(kNoAttachmentsDirectory)));
    if (!attachments) {
      log::debug(kThumbnailsLogTarget, "[thumbnail] {}: {}", picture.string(),
                 attachments.error().chain());
      return;
    }
    thumbnail_job(*attachments, picture);
  } catch (const std::exception& fault) {
    log::warn(kThumbnailsLogTarget, "[thumbnail] {}: {}", picture.string(), fault.what());
  }
}

}  // namespace quorvel::thumbnails
