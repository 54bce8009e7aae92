#include "devices/node_error.h"

#include <cerrno>
#include <utility>

#include "devices/credentials.h"

namespace kavro::devices::node_error {
namespace {

struct Row {
  int number;
  std::string_view code;
  std::string_view description;
};

// Node's names and wording for the failures the operations can meet.
constexpr Row TABLE[] = {
    {EPERM, "EPERM", "operation not permitted"},
    {ENOENT, "ENOENT", "no such file or directory"},
    {EINTR, "EINTR", "interrupted system call"},
    {EIO, "EIO", "i/o error"},
    {ENXIO, "ENXIO", "no such device or address"},
    {E2BIG, "E2BIG", "argument list too long"},
    {EBADF, "EBADF", "bad file descriptor"},
    {ENOMEM, "ENOMEM", "not enough memory"},
    {EACCES, "EACCES", "permission denied"},
    {EFAULT, "EFAULT", "bad address in system call argument"},
    {EBUSY, "EBUSY", "resource busy or locked"},
    {EEXIST, "EEXIST", "file already exists"},
    {EXDEV, "EXDEV", "cross-device link not permitted"},
    {ENODEV, "ENODEV", "no such device"},
    {ENOTDIR, "ENOTDIR", "not a directory"},
    {EISDIR, "EISDIR", "illegal operation on a directory"},
    {EINVAL, "EINVAL", "invalid argument"},
    {ENFILE, "ENFILE", "file table overflow"},
    {EMFILE, "EMFILE", "too many open files"},
    {ETXTBSY, "ETXTBSY", "text file is busy"},
    {EFBIG, "EFBIG", "file too large"},
    {ENOSPC, "ENOSPC", "no space left on device"},
    {EROFS, "EROFS", "read-only file system"},
    {EAGAIN, "EAGAIN", "resource temporarily unavailable"},
    {ELOOP, "ELOOP", "too many symbolic links encountered"},
    {ENAMETOOLONG, "ENAMETOOLONG", "name too long"},
    {ENOTEMPTY, "ENOTEMPTY", "directory not empty"},
    {ECANCELED, "ECANCELED", "operation canceled"},
};

}  // namespace

std::string own_text(const IoError& error) {
  return error.os != 0 ? store::os_error_text(error.os) : error.message;
}

std::optional<std::string> code(const IoError& error) {
  if (error.os == 0) return std::nullopt;
  for (const Row& row : TABLE) {
    if (row.number == error.os) return std::string(row.code);
  }
  return std::nullopt;
}

std::string description(std::string_view code) {
  for (const Row& row : TABLE) {
    if (row.code == code) return std::string(row.description);
  }
  return "unknown error";
}

Error fs_error(const IoError& error, std::string_view call, const std::filesystem::path& path) {
  const std::string where = std::string(call) + " '" + store::display_path(path) + "'";
  if (auto c = code(error)) return Error::message(*c + ": " + description(*c) + ", " + where);
  return Error::message(own_text(error) + ", " + where);
}

Error spawn_error(const IoError& error, std::string_view program) {
  return Error::message("spawn " + std::string(program) + " " + code(error).value_or(own_text(error)));
}

Error system_error(std::string_view lookup) {
  return Error::message("A system error occurred: " + std::string(lookup) + " returned ENOENT (" +
                        description("ENOENT") + ")");
}

}  // namespace kavro::devices::node_error
