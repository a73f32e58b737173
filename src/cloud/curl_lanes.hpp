#pragma once
// What the hub's two libcurl transports share (the cloud client's and the web UI's cloud proxy): lanes of
// reusable connections and the one way they trust a server.
//
// A lane is a multi handle with its easy handle: a call takes an idle lane and gives it back with its open
// connection, so calls reuse connections without sharing one cache between threads (libcurl's shared
// connection cache is not safe across threads). Each call runs its lane's multi loop itself, so a stop
// request wakes it at once (curl_multi_wakeup) instead of waiting for a progress callback. Only the files
// that drive libcurl include this header.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "cloud/roots.hpp"

namespace hub::cloud {

class CurlLanes {
 public:
  struct Lane {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::chrono::steady_clock::time_point idleSince{};
  };
  struct Outcome {
    CURLcode code = CURLE_OK;
    bool cancelled = false;  // the stop request ended it
  };

  // At most maxIdle idle lanes of at most laneConnections connections each, none kept past idleLife.
  CurlLanes(std::size_t maxIdle, long laneConnections, std::chrono::seconds idleLife);
  ~CurlLanes();
  CurlLanes(const CurlLanes&) = delete;
  CurlLanes& operator=(const CurlLanes&) = delete;

  // An idle lane, or a new one; its easy handle is null when libcurl could not make one.
  Lane Take();
  // Keeps the lane and its connection for the next call (or ends it when enough are idle).
  void GiveBack(Lane lane);
  // Ends a lane whose connection is not to be reused.
  static void Destroy(Lane& lane);
  void CloseIdle();
  // Runs the lane's transfer to its end, or until stop is requested.
  static Outcome Run(const std::stop_token& stop, Lane& lane);

 private:
  const std::size_t maxIdle_;
  const long laneConnections_;
  const std::chrono::seconds idleLife_;
  std::mutex mu_;  // guards idle_; a leaf lock, never held across a transfer
  std::vector<Lane> idle_;
};

// TLS 1.2 or newer, the peer's certificate and name verified against the pool alone, never switched off.
void TrustOnly(CURL* easy, const RootPool& roots);

}  // namespace hub::cloud
