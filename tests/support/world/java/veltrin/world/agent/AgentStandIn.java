package veltrin.world.agent;

import java.io.IOException;
import java.lang.instrument.Instrumentation;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

// Stands in for the authentication agent: records the argument it was given after "=" in
// "-javaagent:<jar>=<argument>" to "veltrin-world-agent.txt" in the working folder, and leaves it
// in the system property "veltrin.world.agent" for the game stand-in's record.
public final class AgentStandIn {
  private AgentStandIn() {}

  public static void premain(String argument, Instrumentation instrumentation) throws IOException {
    String text = argument == null ? "" : argument;
    System.setProperty("veltrin.world.agent", text);
    Files.write(Path.of("veltrin-world-agent.txt"), text.getBytes(StandardCharsets.UTF_8));
  }
}
