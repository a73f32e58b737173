#pragma once
// The two ports of the print agent link. The LAN server owns the agent's WebSocket and hands it to the
// bridge as an AgentConn; the print service reaches the bridge as an AgentTransport.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "domain/context.hpp"
#include "domain/master.hpp"
#include "domain/print_job.hpp"
#include "printing/transport.hpp"

namespace hub::printing {

// A connected agent's socket.
class AgentConn {
 public:
  virtual ~AgentConn() = default;
  // Writes one text frame. On failure Started says whether its bytes may have left the hub: false only when
  // the socket knows that nothing of it was written and nothing ever will be; when unsure, true.
  [[nodiscard]] virtual SendResult Send(std::string_view frame) = 0;
  // Sends a close frame with the code and reason and closes the connection.
  virtual void Close(int code, std::string_view reason) = 0;
};

// What the print service tells the agent about one attempt of a job.
struct AgentJob {
  std::string ID;
  int64_t Attempt = 0;  // the job's attempt count of this send
  std::string Kind;
};

// The print service's way to the agent.
class AgentTransport {
 public:
  virtual ~AgentTransport() = default;
  // Whether an agent is connected now.
  virtual bool Connected() = 0;
  // One attempt through the agent; waits for its acknowledgement.
  virtual SendResult Send(const domain::Context& ctx, const AgentJob& job, const domain::Printer& printer,
                          std::string_view bytes) = 0;
};

// An agent that also reports the printers of its computer.
class AgentPrinterLister {
 public:
  virtual ~AgentPrinterLister() = default;
  virtual std::vector<domain::LocalPrinter> LocalPrinters() = 0;
};

}  // namespace hub::printing
