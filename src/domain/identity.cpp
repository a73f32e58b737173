/*
 * Holds the explicit JSON instantiations for the identity types. Each line pairs with a
 * HUB_JSON_EXTERN in identity.hpp, so a type added there needs its line here too.
 */
#include "domain/identity.hpp"

HUB_JSON_INSTANTIATE(hub::domain::HubIdentity);
HUB_JSON_INSTANTIATE(hub::domain::HubInfo);
HUB_JSON_INSTANTIATE(hub::domain::LanAddress);
HUB_JSON_INSTANTIATE(hub::domain::HubView);
HUB_JSON_INSTANTIATE(hub::domain::RegisterHubInput);
HUB_JSON_INSTANTIATE(hub::domain::VerifiedUser);
HUB_JSON_INSTANTIATE(hub::domain::RegisteredRestaurant);
HUB_JSON_INSTANTIATE(hub::domain::RegisterHubResult);
HUB_JSON_INSTANTIATE(hub::domain::StaffRef);
HUB_JSON_INSTANTIATE(hub::domain::LastCheckNumber);
HUB_JSON_INSTANTIATE(hub::domain::StateSnapshot);
