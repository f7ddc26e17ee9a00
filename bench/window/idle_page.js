// The window benchmark's page script: does nothing, so the page idles as a player would leave it.
