package veltrin.world.installer;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import veltrin.world.JsonText;

// Stands in for Forge's installer, run as `java -jar forge-<M>-<F>-installer.jar --installClient
// <game root>`. The versions M and F come from its own file name (1.20.1 and 47.4.13 when the name
// does not have that form). Like the real installer it refuses a game root without
// "launcher_profiles.json", then writes the Forge library
// "libraries/net/minecraftforge/forge/<M>-<F>/forge-<M>-<F>-universal.jar" (the game stand-in)
// and the version profile "versions/<M>-forge-<F>/<M>-forge-<F>.json".
//
// It records how it was run in "<game root>/veltrin-world-installer-run.json" and takes its mode
// from the first word of "<game root>/veltrin-world-installer.txt" (missing: "ok"):
//   ok           installs as above, exit code 0
//   no-profile   writes nothing, exit code 0
//   certificate  prints a certificate (PKIX) failure to standard error, exit code 1
//   signal       kills itself with SIGKILL
//   long-output  prints 200 lines of 60 characters to standard output and
//                "installer gave up after long output" to standard error, exit code 3
//   stay         works for a minute before it installs as "ok" (a launcher killed meanwhile)
//   cut-version  writes the library, then is killed (SIGKILL) at its first write of the version
//                profile, which stays an empty file
//   fail-after-version  writes the version profile first, then fails to fetch the library it
//                lists: prints that failure, exit code 1
// The record holds its process id ("pid") beside its arguments.
public final class InstallerStandIn {
  private InstallerStandIn() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 2 || !args[0].equals("--installClient")) {
      System.err.println("usage: --installClient <game root>");
      System.exit(2);
    }
    Path root = Path.of(args[1]);
    String[] versions = versionsFromJarName();
    String mc = versions[0];
    String forge = versions[1];
    String mode = readMode(root);

    Map<String, Object> run = new LinkedHashMap<>();
    run.put("args", Arrays.asList(args));
    run.put("working_dir", Path.of("").toAbsolutePath().toString());
    run.put("java_home", System.getProperty("java.home"));
    run.put("mode", mode);
    run.put("pid", ProcessHandle.current().pid());
    if (Files.isDirectory(root)) {
      Files.write(root.resolve("veltrin-world-installer-run.json"),
          JsonText.write(run).getBytes(StandardCharsets.UTF_8));
    }

    System.out.println("JVM info: " + System.getProperty("java.vendor") + " - "
        + System.getProperty("java.version"));
    System.out.println("Target Directory: " + root.toAbsolutePath());
    switch (mode) {
      case "no-profile":
        System.out.println("Processor skipped; nothing was installed");
        System.exit(0);
        break;
      case "certificate":
        System.out.println("Downloading library from https://maven.minecraftforge.net/");
        System.err.println("javax.net.ssl.SSLHandshakeException: PKIX path building failed: "
            + "sun.security.provider.certpath.SunCertPathBuilderException: unable to find valid "
            + "certification path to requested target");
        System.exit(1);
        break;
      case "signal":
        System.out.println("about to be killed");
        killSelf();
        break;
      case "long-output":
        StringBuilder line = new StringBuilder();
        for (int i = 0; i < 200; ++i) {
          line.setLength(0);
          line.append(String.format("%05d ", i));
          while (line.length() < 59) line.append('x');
          System.out.println(line);
        }
        System.err.println("installer gave up after long output");
        System.exit(3);
        break;
      case "stay":
        Thread.sleep(60_000);
        break;
      default:
        break;
    }

    if (!Files.isRegularFile(root.resolve("launcher_profiles.json"))) {
      System.out.println("There is no minecraft launcher profile in \"" + root
          + "\", you need to run the launcher first!");
      System.exit(1);
    }
    String v = mc + "-" + forge;
    String id = mc + "-forge-" + forge;
    String libraryPath = "net/minecraftforge/forge/" + v + "/forge-" + v + "-universal.jar";
    byte[] game;
    try (InputStream in = InstallerStandIn.class.getResourceAsStream("/forge-universal.jar")) {
      game = in.readAllBytes();
    }
    Path library = root.resolve("libraries").resolve(libraryPath);
    if (!mode.equals("fail-after-version")) {
      Files.createDirectories(library.getParent());
      Files.write(library, game);
    }

    Map<String, Object> artifact = new LinkedHashMap<>();
    artifact.put("path", libraryPath);
    artifact.put("url", "");
    artifact.put("sha1", HexFormat.of().formatHex(MessageDigest.getInstance("SHA-1").digest(game)));
    artifact.put("size", game.length);
    Map<String, Object> downloads = new LinkedHashMap<>();
    downloads.put("artifact", artifact);
    Map<String, Object> forgeLibrary = new LinkedHashMap<>();
    forgeLibrary.put("name", "net.minecraftforge:forge:" + v + ":universal");
    forgeLibrary.put("downloads", downloads);

    Map<String, Object> arguments = new LinkedHashMap<>();
    arguments.put("game", List.of("--launchTarget", "forgeclient", "--fml.forgeVersion", forge,
        "--fml.mcVersion", mc, "--fml.forgeGroup", "net.minecraftforge"));
    arguments.put("jvm", List.of("-DlibraryDirectory=${library_directory}",
        "-DignoreList=client-extra,forge-,${version_name}.jar",
        "-Dveltrin.world.separator=${classpath_separator}"));

    Map<String, Object> profile = new LinkedHashMap<>();
    profile.put("id", id);
    profile.put("time", "2025-01-01T00:00:00+00:00");
    profile.put("releaseTime", "2025-01-01T00:00:00+00:00");
    profile.put("type", "release");
    profile.put("mainClass", "veltrin.world.game.GameStandIn");
    profile.put("inheritsFrom", mc);
    profile.put("arguments", arguments);
    profile.put("libraries", List.of(forgeLibrary));
    Path versionDir = root.resolve("versions").resolve(id);
    Files.createDirectories(versionDir);
    Path versionFile = versionDir.resolve(id + ".json");
    if (mode.equals("cut-version")) {
      Files.write(versionFile, new byte[0]);
      killSelf();
    }
    Files.write(versionFile, JsonText.write(profile).getBytes(StandardCharsets.UTF_8));
    if (mode.equals("fail-after-version")) {
      System.out.println("Downloading library " + forgeLibrary.get("name"));
      System.err.println("Failed to download library: " + libraryPath);
      System.exit(1);
    }
    System.out.println("The client installed successfully");
    System.exit(0);
  }

  // Ends this process as a kill would, with SIGKILL (the shell's own kill: no procps needed).
  private static void killSelf() throws Exception {
    System.out.flush();
    long pid = ProcessHandle.current().pid();
    new ProcessBuilder("/bin/sh", "-c", "kill -KILL " + pid).inheritIO().start().waitFor();
    Thread.sleep(60_000);
    System.exit(4);
  }

  private static String[] versionsFromJarName() {
    try {
      Path jar = Path.of(InstallerStandIn.class.getProtectionDomain().getCodeSource().getLocation()
          .toURI());
      String name = jar.getFileName().toString();
      if (name.startsWith("forge-") && name.endsWith("-installer.jar")) {
        String v = name.substring(6, name.length() - "-installer.jar".length());
        int dash = v.indexOf('-');
        if (dash > 0 && dash + 1 < v.length()) {
          return new String[] {v.substring(0, dash), v.substring(dash + 1)};
        }
      }
    } catch (Exception e) {
      // fall through to the defaults
    }
    return new String[] {"1.20.1", "47.4.13"};
  }

  private static String readMode(Path root) throws IOException {
    Path control = root.resolve("veltrin-world-installer.txt");
    if (!Files.isRegularFile(control)) return "ok";
    String text = new String(Files.readAllBytes(control), StandardCharsets.UTF_8).trim();
    String[] words = text.split("\\s+");
    return words.length == 0 || words[0].isEmpty() ? "ok" : words[0];
  }
}
