/*
 * Instantiates the JSON code that the header declares extern for four print types.
 */
#include "domain/print_job.hpp"

HUB_JSON_INSTANTIATE(hub::domain::PrintJob);
HUB_JSON_INSTANTIATE(hub::domain::PrintPayload);
HUB_JSON_INSTANTIATE(hub::domain::PrintJobView);
HUB_JSON_INSTANTIATE(hub::domain::LocalPrinter);
