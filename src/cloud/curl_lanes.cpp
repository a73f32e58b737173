/*
 * Keeps finished pairs of libcurl multi and easy handles so that later calls can reuse their open
 * connections. A call takes a pair, sets up and runs its easy handle, then returns or destroys the
 * pair; in between, the pair belongs to that caller alone, so running it needs no lock. The mutex
 * covers just the idle list.
 */
#include "cloud/curl_lanes.hpp"

namespace hub::cloud {

namespace {

constexpr int kPollStepMs = 1000;  // a wake-up also comes from the stop request and from libcurl's timers

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlLanes::CurlLanes(std::size_t maxIdle, long laneConnections, std::chrono::seconds idleLife)
    : maxIdle_(maxIdle), laneConnections_(laneConnections), idleLife_(idleLife) {
  globalInit();
}

CurlLanes::~CurlLanes() {
  CloseIdle();
}

void CurlLanes::Destroy(Lane& l) {
  if (l.easy != nullptr) curl_easy_cleanup(l.easy);
  if (l.multi != nullptr) curl_multi_cleanup(l.multi);
  l = {};
}

CurlLanes::Lane CurlLanes::Take() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Lane> stale;
  Lane lane;
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
      // The newest lane is tried first. Expired ones met on the way are only collected here, as
      // closing connections under the lock would hold up other callers.
      Lane l = idle_.back();
      idle_.pop_back();
      if (now - l.idleSince < idleLife_) {
        lane = l;
        break;
      }
      stale.push_back(l);
    }
  }
  for (Lane& l : stale) Destroy(l);
  if (lane.easy != nullptr) return lane;
  lane.multi = curl_multi_init();
  lane.easy = curl_easy_init();
  if (lane.multi == nullptr || lane.easy == nullptr) {
    Destroy(lane);
    return lane;
  }
  curl_multi_setopt(lane.multi, CURLMOPT_MAXCONNECTS, laneConnections_);
  return lane;
}

void CurlLanes::GiveBack(Lane lane) {
  lane.idleSince = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(lane);
      return;
    }
  }
  Destroy(lane);
}

void CurlLanes::CloseIdle() {
  std::vector<Lane> idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
  for (Lane& l : idle) Destroy(l);
}

CurlLanes::Outcome CurlLanes::Run(const std::stop_token& stop, Lane& lane) {
  Outcome out;
  curl_multi_add_handle(lane.multi, lane.easy);
  {
    // If stop was already requested, this calls the wake-up at once. Its destructor waits for a
    // callback running on another thread, so the multi handle is not touched after this block.
    std::stop_callback wake(stop, [m = lane.multi] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      if (stop.stop_requested()) {
        out = {CURLE_ABORTED_BY_CALLBACK, true};
        break;
      }
      if (curl_multi_perform(lane.multi, &running) != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        // The result must be read before the handle is removed, because removal drops its
        // messages.
        while (CURLMsg* m = curl_multi_info_read(lane.multi, &left))
          if (m->msg == CURLMSG_DONE) out.code = m->data.result;
        break;
      }
      curl_multi_poll(lane.multi, nullptr, 0, kPollStepMs, nullptr);
    }
  }
  // The connection stays in the multi handle's cache, ready for the lane's next transfer.
  curl_multi_remove_handle(lane.multi, lane.easy);
  return out;
}

void TrustOnly(CURL* e, const RootPool& roots) {
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  roots.Roots().UseFor(e);  // the TLS library's own way: OpenSSL's store, or Schannel's bundle
}

}  // namespace hub::cloud
