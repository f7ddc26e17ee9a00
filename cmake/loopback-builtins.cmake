# Initial cache for test, demo and benchmark builds: every built-in address points at loopback,
# where the tests start their fixtures. Nothing in such a build can reach another machine.
set(VELTRIN_WEB_BASE_URL "https://127.0.0.1:1" CACHE STRING "")
set(VELTRIN_GAME_SERVER_IP "127.0.0.1" CACHE STRING "")
set(VELTRIN_TFG_PACK_URL "https://127.0.0.1:1/drive/file/d/TEST/view" CACHE STRING "")
set(VELTRIN_DRIVE_SHARE_HOST "drive.localhost" CACHE STRING "")
set(VELTRIN_DRIVE_DOWNLOAD_HOST "127.0.0.1:1" CACHE STRING "")
set(VELTRIN_VERSION_MANIFEST_HOST "127.0.0.1:1" CACHE STRING "")
set(VELTRIN_RESOURCES_HOST "127.0.0.1:1" CACHE STRING "")
set(VELTRIN_FORGE_MAVEN_HOST "127.0.0.1:1" CACHE STRING "")
set(VELTRIN_ADOPTIUM_API_HOST "127.0.0.1:1" CACHE STRING "")
set(VELTRIN_AGENT_URL "https://127.0.0.1:1/agent.jar" CACHE STRING "")
set(VELTRIN_GITHUB_WEB_DOMAIN "github.localhost" CACHE STRING "")
set(VELTRIN_GITHUB_HOSTS "api.github.localhost;raw.github.localhost;objects.github.localhost" CACHE STRING "")
set(VELTRIN_DNS_RESOLVERS "127.0.0.1:1;127.0.0.1:1;127.0.0.1:1" CACHE STRING "")
set(VELTRIN_OPENER "/bin/true" CACHE STRING "")
# Test builds also get the window's test hooks (a page script named by VELTRIN_TEST_SCRIPT), which
# the gui tests drive. A release configuration does not load this file and has none.
set(VELTRIN_TEST_HOOKS ON CACHE BOOL "")
