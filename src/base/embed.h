// Files compiled into the executable at build time (the migration scripts, the web client).
// Nothing of these trees is read from disk at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tavi {

struct EmbeddedFile {
  std::string_view name;  // "<root>/<relative path>", forward slashes
  std::string_view data;
};

// Sorted by name (byte order).
using EmbeddedTree = std::span<const EmbeddedFile>;

}  // namespace tavi

// The migration scripts under "migrations/".
tavi::EmbeddedTree tavi_embedded_migrations();

// The web client's build output under "dist/" (empty when the client has not been built).
tavi::EmbeddedTree tavi_embedded_web();
