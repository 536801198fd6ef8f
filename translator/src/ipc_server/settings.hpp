// The IPC socket's place and permissions, from the [translator] table.
#pragma once

#include <optional>  // std::optional
#include <string>    // std::string

namespace tessaline::translator {

struct IpcSettings {
  std::string ipc_socket_path;
  // The socket file's permission bits (written in octal, "0660"); none: as
  // the process's umask leaves them.
  std::optional<unsigned> ipc_socket_mode;
  friend bool operator==(const IpcSettings&, const IpcSettings&) = default;
};

}  // namespace tessaline::translator
