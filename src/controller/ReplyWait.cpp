#include "ReplyWait.h"

#include <chrono>

namespace tarnvel {

std::size_t ReplyWait::wait(const std::vector<PyController *> &awaited,
                            const std::vector<PyController *> &relayed,
                            Host &host, int timeoutMs,
                            std::vector<unsigned char> &arrived) {
  using Clock = std::chrono::steady_clock;
  arrived.assign(awaited.size(), 0);
  const bool interruptible = host.canInterrupt();
  const auto start = Clock::now();
  auto lastAsked = start;
  int spin = 0;
  for (PyController *controller : awaited)
    if (controller->spinMicros() > spin)
      spin = controller->spinMicros();
  for (;;) {
    // Bytes a controller has read already, or a child that is gone, need
    // no wait.
    std::size_t found = 0;
    for (std::size_t i = 0; i < awaited.size(); ++i)
      if (awaited[i]->replyArrived()) {
        arrived[i] = 1;
        ++found;
      }
    if (found != 0)
      return found;

    m_wait.clear();
    m_owner.clear();
    m_awaitedIndex.clear();
    m_handle.clear();
    auto addChannels = [&](PyController *controller, std::int64_t index) {
      if (index >= 0 &&
          controller->resultReadHandle() != platform::kNullHandle) {
        m_wait.add(controller->resultReadHandle());
        m_handle.push_back(controller->resultReadHandle());
        m_owner.push_back(controller);
        m_awaitedIndex.push_back(index);
      }
      for (platform::OsHandle channel :
           {controller->outputReadHandle(), controller->errorReadHandle()})
        if (channel != platform::kNullHandle) {
          m_wait.add(channel);
          m_handle.push_back(channel);
          m_owner.push_back(controller);
          m_awaitedIndex.push_back(-1);
        }
    };
    for (std::size_t i = 0; i < awaited.size(); ++i)
      addChannels(awaited[i], static_cast<std::int64_t>(i));
    for (PyController *controller : relayed)
      addChannels(controller, -1);

    int slice = interruptible ? PyController::kInterruptSliceMs : -1;
    if (timeoutMs >= 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(
              start + std::chrono::milliseconds(timeoutMs) - Clock::now())
              .count();
      if (left <= 0)
        return 0;
      if (slice < 0 || left < slice)
        slice = static_cast<int>(left);
    }
    // Polled first, as a single request's wait is (spinForReply): a reply
    // that comes within the budget is found without the process being put
    // to sleep and woken again.
    std::size_t seen = 0;
    if (spin > 0) {
      const auto until = Clock::now() + std::chrono::microseconds(spin);
      do {
        seen = m_wait.wait(0, m_ready);
      } while (seen == 0 && Clock::now() < until);
    }
    if (seen == 0)
      m_wait.wait(slice, m_ready);
    // Output first, each channel's in the order it came; a result channel
    // found ready is taken up by replyArrived at the top of the loop, so
    // what a child wrote before its reply shows before the reply is read.
    for (std::size_t k = 0; k < m_ready.size(); ++k)
      if (m_ready[k] && m_awaitedIndex[k] < 0)
        m_owner[k]->relayPendingOutput(m_handle[k]);
    if (interruptible) {
      auto now = Clock::now();
      if (now - lastAsked >=
          std::chrono::milliseconds(PyController::kInterruptSliceMs)) {
        lastAsked = now;
        if (host.interruptRequested())
          for (PyController *controller : awaited)
            controller->interruptPending();
      }
    }
  }
}

} // namespace tarnvel
