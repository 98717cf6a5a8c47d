// Prints the content policy the app sends for a release manifest and an account service address,
// so that the page tests serve the page under the app's own policy, not a copy of it.

#include <iostream>

#include "desktop/app_config.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: ui_content_policy RELEASE_MANIFEST_URL ACCOUNT_SERVICE_URL\n";
    return 2;
  }
  auto csp = halvorn::desktop::content_security_policy(argv[1], argv[2]);
  if (!csp) {
    std::cerr << "ui_content_policy: " << csp.error() << "\n";
    return 1;
  }
  std::cout << *csp;
  return 0;
}
