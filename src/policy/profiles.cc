// Profile rules and their walk over the request.
#include "profiles.h"
#include "connection.h"
#include "general.h"

ProfileSection* profile_section = nullptr;

// Until rules exist a request keeps the profiles others gave it.
int ProfileSection::profiles_update(CONNECTION_T* connection) {
    return general_section ? general_section->set_general_properties(connection) : 60;
}
