// Prints whether the Secret Service answers the secure store's probe: "true" or "false".
#include <iostream>

#include "apps/desktop/hostcore/secrets/secure_store.hpp"

int main() {
  quorel::host::SecureStore store(quorel::host::makeLibsecretBackend(), nullptr);
  std::cout << (store.supported() ? "true" : "false") << "\n";
  return 0;
}
