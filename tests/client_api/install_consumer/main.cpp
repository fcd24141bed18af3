// Checks that the installed headers and library work together: prints the
// library's version and fails when it does not match the headers.

#include "plovan/plovan_client.h"
#include "plovan/server_query.h"

#include <iostream>

int main() {
    plovan::Read read;
    read.get_metadata().set("read_id", std::string("consumer"));
    std::cout << "version " << plovan::PlovanClient::get_software_version().text << " read "
              << read.get_by_name("read_id") << " " << plovan::Result::success << "\n";
    return plovan::PlovanClient::check_library_compatibility() ? 0 : 1;
}
