// The background thumbnails of pictures just stored: `queue` returns at
// once and a small pool of its own (two threads, the number of thumbnail
// permits) runs `thumbnail_job` for each queued picture. The queue is
// bounded: a picture that does not fit, or that is already waiting, is not
// queued again (its thumbnail is made when the interface asks for it).
// `stop` drops what is still waiting and waits for the jobs that run; later
// pictures are not queued. The destructor stops.
//
// Threads: any, but `stop` and the destructor not from a job itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace quorvel::thumbnails {

struct ThumbnailJobsOptions {
  std::size_t threads = 2;
  std::size_t queue_limit = 64;
  // The application's attachments directory, read for each job.
  std::function<Result<std::filesystem::path>()> attachments_dir;
  // The work of one picture; `thumbnail_job` in the attachments directory
  // when null (tests give their own).
  std::function<void(const std::filesystem::path& picture)> run;
};

class ThumbnailJobs {
 public:
  explicit ThumbnailJobs(ThumbnailJobsOptions options);
  ~ThumbnailJobs();
  ThumbnailJobs(const ThumbnailJobs&) = delete;
  ThumbnailJobs& operator=(const ThumbnailJobs&) = delete;

  // Whether the picture was queued; the threads start with the first one.
  bool queue(const std::filesystem::path& picture);
  // Drops the waiting pictures (how many) and joins the threads.
  std::size_t stop();

 private:
  void run_jobs();
  void run_one(const std::filesystem::path& picture);

  const ThumbnailJobsOptions options_;
  std::mutex mutex_;
  std::condition_variable work_available_;
  std::deque<std::filesystem::path> waiting_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace quorvel::thumbnails
