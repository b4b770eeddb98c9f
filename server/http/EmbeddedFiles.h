// The console's files, compiled into the program so that the server needs no data folder.
#pragma once

#include <map>
#include <string_view>

namespace vigilon::server {

// By base name ("index.html", "app.js").
const std::map<std::string_view, std::string_view>& EmbeddedFiles();

}  // namespace vigilon::server
