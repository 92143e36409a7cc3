// SPDX-License-Identifier: MIT
#include <string>

#include "serve_assets.h"

namespace zqtool::serve {

// Builds the console's page on the first call by putting the text of each listed asset in place of
// its marker in index.html, and returns that same string from then on.
const std::string &page() {
  static const std::string text = [] {
    std::string html(asset("index.html"));
    for (const char *name : {"dygraph.css", "console.css", "dygraph.js", "console.js"}) {
      const std::string mark = std::string("/*") + name + "*/";
      const auto at = html.find(mark);
      if (at != std::string::npos)
        html.replace(at, mark.size(), asset(name));
    }
    return html;
  }();
  return text;
}

} // namespace zqtool::serve
