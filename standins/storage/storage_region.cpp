/*
 * Turns a region query's decoded parameters into an Answer from its arguments alone; the server
 * calls it under its mutex, since its setters can change the upload hosts and the set body.
 */
#include "standins/storage/storage_region.h"

#include <algorithm>

namespace standin {

Answer RegionQueryAnswer(const Options& options,
                         const std::vector<std::pair<std::string, std::string>>& queryParams,
                         const std::optional<std::string>& regionAnswer, const std::string& ownUrl) {
  Answer answer;
  const bool hasAk = std::any_of(queryParams.begin(), queryParams.end(),
                                 [](const auto& param) { return param.first == "ak"; });
  std::string bucket;
  for (const auto& [name, value] : queryParams) {
    // The first non-empty bucket wins: "bucket=&bucket=b" yields "b". For ak the name alone is
    // enough, even with no value.
    if (name == "bucket" && bucket.empty()) bucket = value;
  }
  if (regionAnswer.has_value()) {
    answer.body = *regionAnswer;
  } else if (!hasAk || bucket.empty()) {
    answer.status = 400;
    answer.body = JsonError("missing ak or bucket");
  } else {
    answer.body = JsonRegionAnswer(
        options.regionId, options.ttl,
        options.upHosts.empty() ? std::vector<std::string>{ownUrl} : options.upHosts, ownUrl);
  }
  return answer;
}

}  // namespace standin
