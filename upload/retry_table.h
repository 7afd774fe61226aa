// The form upload's retry table: the result codes after which another attempt, to the next
// upload host, may succeed.
//
// Three rules decide about sending again, written three ways because each sends again at another
// risk:
//   - this table is an allow-list: a new attempt sends the whole form again, and a form that went
//     out may have been stored, so only the failures it names are retried and a code it does not
//     know ends the upload;
//   - the region query's rule (Tarvo_Region_IsUcRetryable, region/region_query.h) is a stop-list
//     with ranges: the query changes nothing on the service, so it asks the next configuration
//     host after every failure except a 4xx and the codes it names;
//   - the hop rule (http/hop_outcome.h) works within one attempt and judges what left, not what
//     came back: the request goes by the route's next entry only when nothing of it reached the
//     proxy it tried; once something did, the attempt's outcome stands and this table judges it.
#pragma once

#include <cstdint>

// 1 exactly for the codes of the table, 0 for every other code (every other 4xx, and our own
// 9986, 9987 and 9994 among them).
int Tarvo_FormUpload_IsRetryable(std::int32_t code);
