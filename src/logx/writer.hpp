#pragma once
// A byte sink: where log lines go.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace hub::logx {

// The outcome of one write: the bytes written and, when the write stopped short, why. Both matter: a file
// write that fails part-way still wrote N bytes.
struct Written {
  std::size_t N = 0;
  std::optional<base::Err> Error;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Written Write(std::string_view bytes) = 0;
};

// Standard error of the process.
std::shared_ptr<Writer> Stderr();

// Every write goes to each writer in turn; the first one that fails or writes short ends the write with its
// result (a short write without an error reads "short write").
std::shared_ptr<Writer> Tee(std::vector<std::shared_ptr<Writer>> writers);

}  // namespace hub::logx
