// The client's replacement of its own executable by a newer signed copy.
#pragma once

#include <cstdint>

class CHttpTransfer;
struct UpdateJob;

// The 'C' branch of the update: `mainTransfer` holds the announcement; the
// new client is fetched on `clientTransfer`. Returns 0.
int RunClientUpdate(const UpdateJob& job, CHttpTransfer& mainTransfer, CHttpTransfer& clientTransfer);
