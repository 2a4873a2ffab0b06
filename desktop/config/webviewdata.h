#pragma once
// The web view's page storage inside the data folder (`<data folder>/webview`): WebKitGTK keeps
// Local Storage as one SQLite file per origin, `localstorage/http_127.0.0.1_<port>.localstorage`.
// The port follows the data folder, so a copied file of another folder is never read; an
// adoption takes a consistent snapshot of the earlier folder's store, and the next desktop
// start moves it in under its own origin's name before the web view opens.
#include <string>

#include "base/error.h"

namespace lumora {

// "http_127.0.0.1_<port>.localstorage"
std::string localStorageFileName(int port);
// `<webview>/adopted-localstorage.sqlite`: a snapshot waiting for the next desktop start.
std::string adoptedSnapshotPath(const std::string& webviewDir);

// Copies the store of `prevWebviewDir` (the file of `prevPort`, else the newest one) with
// SQLite's online backup into `snapshot` (0600), written beside it and renamed into place.
Error snapshotLocalStorage(const std::string& prevWebviewDir, int prevPort, const std::string& snapshot);

// Moves a waiting snapshot in as the store of `port`; the store that was there is kept as
// `<webview>/before-adopt-<port>.localstorage` and its -wal/-shm files are removed. False when
// no snapshot waited or it could not be placed (the snapshot then stays for the next start).
bool placeAdoptedLocalStorage(const std::string& webviewDir, int port);

}  // namespace lumora
