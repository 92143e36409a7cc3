// SPDX-License-Identifier: MIT
// The console's page and the files it is made of, built into the program
// (the plot library from its system package), so it fetches nothing from
// outside and needs no files at run time.
#pragma once

#include <string>
#include <string_view>

namespace zqtool::serve {

// "index.html", "console.js", "console.css", "worker.js", "dygraph.js",
// "dygraph.css";
// empty for any other name.
std::string_view asset(const std::string &name);

// The one page served: index.html with the scripts and styles inlined.
const std::string &page();

} // namespace zqtool::serve
