# The desktop program's build settings. Real values live in a settings file
# that is not committed (ORV_UI_SETTINGS, by default ui/settings.local.cmake);
# without one the build gets these harmless values, which reach nothing real.
set(ORV_UI_SETTINGS "${PROJECT_SOURCE_DIR}/ui/settings.local.cmake" CACHE FILEPATH "The UI's build settings")

set(ORV_WEBSITE_URL "https://www.example.invalid")
set(ORV_FUNCTIONS_BASE_URL "https://functions.example.invalid")
set(ORV_DOCUMENTS_BASE_URL "https://documents.example.invalid/v1")
set(ORV_IDENTITY_ENDPOINT "https://identity.example.invalid/v1")
set(ORV_TOKEN_ENDPOINT "https://token.example.invalid/v1")
set(ORV_WEB_API_KEY "")
set(ORV_ANALYTICS_ENDPOINT "https://analytics.example.invalid/collect")
set(ORV_ANALYTICS_MEASUREMENT_ID "")
set(ORV_ANALYTICS_API_SECRET "")
set(ORV_SUPPORT_EMAIL "support@example.invalid")
set(ORV_ATTRIBUTION_LINK_HOST "link.example.invalid")
set(ORV_FLAVOR "prod")

if(EXISTS "${ORV_UI_SETTINGS}")
  include("${ORV_UI_SETTINGS}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORV_UI_SETTINGS}")
endif()

foreach(v ORV_WEBSITE_URL ORV_FUNCTIONS_BASE_URL ORV_DOCUMENTS_BASE_URL ORV_IDENTITY_ENDPOINT ORV_TOKEN_ENDPOINT
          ORV_WEB_API_KEY ORV_ANALYTICS_ENDPOINT ORV_ANALYTICS_MEASUREMENT_ID ORV_ANALYTICS_API_SECRET
          ORV_SUPPORT_EMAIL ORV_ATTRIBUTION_LINK_HOST ORV_FLAVOR)
  if("${${v}}" MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${v} holds a quote or a backslash")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/app_settings.h.in ${CMAKE_BINARY_DIR}/generated/ui/core/app_settings.h @ONLY)
