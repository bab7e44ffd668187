// The monitor page, built into the program from the files in tools/sim/web
// and served by the control server beside its API.
#pragma once

#include <span>
#include <string_view>

namespace morlune::sim {

struct WebFile {
    std::string_view path;         // "/monitor.js"
    std::string_view contentType;  // "text/javascript; charset=utf-8"
    std::string_view body;
};

// Every file of the page; "/index.html" is the page itself, served at "/" too.
std::span<const WebFile> webFiles();

}  // namespace morlune::sim
