#include "morlune_sim/monitor_page.h"

#include <httplib.h>

#include <string>

namespace morlune::sim {

void serveMonitorPage(httplib::Server& server) {
    for (const WebFile& file : webFiles()) {
        const auto handler = [&file](const httplib::Request&, httplib::Response& response) {
            // A page from an older emulator must not outlive a restart in
            // the browser's cache: it would call an API that changed.
            response.set_header("Cache-Control", "no-cache");
            response.set_content(file.body.data(), file.body.size(), std::string(file.contentType).c_str());
        };
        // Paths are patterns to the server: the dot of a name is escaped.
        std::string pattern;
        for (const char c : file.path) {
            if (c == '.') pattern += '\\';
            pattern += c;
        }
        server.Get(pattern, handler);
        if (file.path == "/index.html") server.Get("/", handler);
    }
}

}  // namespace morlune::sim
