// The client's replacement of its own executable by a newer signed copy.
#pragma once

#include <string>

class CHttpTransfer;
struct UpdateJob;

// The 'C' branch of the update: `mainTransfer` holds the announcement; the
// new client is fetched on `clientTransfer`, written next to the tool,
// verified, and the window asked to start it (WM_CLIENT_RESTART, 1).
// Nothing else of the update follows. Returns 0.
int RunClientUpdate(const UpdateJob& job, CHttpTransfer& mainTransfer, CHttpTransfer& clientTransfer);

// True only when the file carries a valid signature of the build's
// expected signer; an empty setting trusts nobody.
bool VerifyClientSignature(const char* fileName);

// Starts the downloaded new client with the switch that makes it finish
// the exchange. The result is not awaited.
void StartNewClient();

// Run by a new client started with "e": moves itself into the regular
// file name and removes the old executable. Changes nothing when it runs
// under the regular name already, or when any file is in the way.
void SwapInNewClient();
