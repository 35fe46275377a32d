// The client's replacement of its own executable by a newer signed copy.
#pragma once

class CHttpTransfer;
struct UpdateJob;

// The 'C' branch of the update: `mainTransfer` holds the announcement; the
// new client is fetched on `clientTransfer`. Returns 0.
int RunClientUpdate(const UpdateJob& job, CHttpTransfer& mainTransfer, CHttpTransfer& clientTransfer);

// Starts the downloaded new client with the switch that makes it finish
// the exchange. The result is not awaited.
void StartNewClient();

// Run by a new client started with "e": moves itself into the regular
// file name and removes the old executable.
void SwapInNewClient();
