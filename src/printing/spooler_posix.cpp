// Systems without Windows' print spooler: no system spooler, so WINDOWS printers are answered with
// kErrWindowsOnly and the list of installed printers is empty. Tests use the folder stand-in instead.

#include "printing/spooler.hpp"

namespace hub::printing {

std::shared_ptr<Spooler> SystemSpooler() {
  return nullptr;
}

}  // namespace hub::printing
