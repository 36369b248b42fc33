#include "run_client.h"

// The logo is registered with the resource system as the program loads. libcurl is loaded,
// and set up once, by the first request on the worker thread (src/curl_loader).
int main(int argc, char *argv[]) {
    return run_client(argc, argv);
}
