// The storage stand-in's region endpoint, apart from HTTP: what a region query is answered.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standins/storage/storage_records.h"
#include "standins/storage/storage_rules.h"

namespace standin {

// The answer to POST /v4/query?ak=...&bucket=... (queryParams decoded, in order): the body set
// with SetRegionAnswer when there is one; else 400 when ak or bucket is missing; else a region
// answer whose upload hosts are the options' (ownUrl when they name none) and whose configuration
// host is ownUrl, the server's own URL.
Answer RegionQueryAnswer(const Options& options,
                         const std::vector<std::pair<std::string, std::string>>& queryParams,
                         const std::optional<std::string>& regionAnswer, const std::string& ownUrl);

}  // namespace standin
