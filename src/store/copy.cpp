#include "store/copy.hpp"

#include "files/files.hpp"
#include "store/db.hpp"

namespace hub::store {

namespace {

constexpr std::string_view kVacuumIntoSQL = "VACUUM INTO ?";

}  // namespace

base::Result<CopySource> CopySource::Open(std::string_view database) {
  return CopySource(TRY(OpenCopy(database)));
}

base::Result<void> CopySource::CopyTo(std::string_view target) {
  // SQLite would create the copy 0644 (less the umask); it holds everything the hub knows.
  if (!files::Exists(target)) TRY(files::CreateExclusive(target));
  return conn_.Run(kVacuumIntoSQL, target);
}

base::Result<void> CopySource::Close() {
  return conn_.Close();
}

}  // namespace hub::store
