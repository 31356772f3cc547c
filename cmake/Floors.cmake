# The floors of the source tree, lowest first. A folder's files may include only their own
# floor's folders and those listed for it; the floors check refuses anything else.
# Format: "folder|allowed include prefixes separated by ,"
set(ORBILANE_FLOORS
  "Platform|Platform"
  "Core/Utils|Platform,Core/Utils"
  "Core/Configuration|Platform,Core/Utils,Core/Configuration"
  "Core/Packets|Platform,Core/Utils,Core/Configuration,Core/Packets"
  "Core/Network|Platform,Core/Utils,Core/Configuration,Core/Network"
  "Core/Payload|Platform,Core/Utils,Core/Configuration,Core/Packets,Core/Network,Core/Payload"
  "Core/Link|Platform,Core/Utils,Core/Configuration,Core/Packets,Core/Network,Core/Payload,Core/Link"
  "Core/Lan|Platform,Core/Utils,Core/Configuration,Core/Packets,Core/Network,Core/Payload,Core/Link,Core/Lan"
  "Core/Relay|Platform,Core/Utils,Core/Configuration,Core/Packets,Core/Network,Core/Payload,Core/Link,Core/Relay"
  "Core/Ble|Platform,Core/Utils,Core/Configuration,Core/Packets,Core/Network,Core/Payload,Core/Link,Core/Ble"
  "Core/Devices|Platform,Core,Core/Devices"
  "Files|Platform,Core/Utils,Files"
  "Shared|Platform,Core,Shared"
  "RemoteDisplay|Platform,Core,RemoteDisplay"
  "Services|Platform,Core,Shared,Files,RemoteDisplay,Services"
  "UI|Platform,Core,Shared,Files,RemoteDisplay,Services,UI"
  "Orbilane|Platform,Core,Shared,Files,RemoteDisplay,Services,UI,Orbilane"
  "OrbilaneFiles|Platform,Core,Shared,Files,Services,UI,OrbilaneFiles"
  # The share program talks to no device: no link layer, no services.
  "OrbilaneShare|Platform,Core/Utils,Shared,UI,OrbilaneShare"
)
