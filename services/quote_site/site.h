#pragma once

#include "http_server.h"
#include "quote_index.h"

namespace snibo::quote_site {

// The site's one request, as a function from a request to its reply:
//   GET /search/<keyword>?page=N  the results page (see results_page.h);
// any other path is a 404, a method other than GET or HEAD a 405. Safe to call
// from many threads at once; the index must outlive the calls.
services::Reply HandleRequest(QuoteIndex& index, const services::Request& request);

}  // namespace snibo::quote_site
