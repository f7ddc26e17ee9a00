package veltrin.world.game;

import java.awt.BorderLayout;
import java.awt.Color;
import java.awt.Dimension;
import java.awt.FlowLayout;
import java.awt.Font;
import java.awt.GraphicsEnvironment;
import java.awt.event.WindowAdapter;
import java.awt.event.WindowEvent;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.swing.BorderFactory;
import javax.swing.Box;
import javax.swing.BoxLayout;
import javax.swing.JButton;
import javax.swing.JComponent;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JList;
import javax.swing.JPanel;
import javax.swing.JScrollPane;
import javax.swing.SwingUtilities;
import javax.swing.WindowConstants;

// The game stand-in's window, for the demo: it names the player (--username), the pack (the
// instance's "pack-meta.json") and the jars in the instance's "mods", and the game runs until it
// is closed. "Выйти" and closing the window end the game with code 0, "Выйти с ошибкой" with 1,
// so the launcher's report of either exit can be seen.
//
// Kept apart from GameStandIn so a runtime without the desktop module never loads these classes.
final class GameWindow {
  static final String TITLE = "Veltrin: стенд игры";
  private static final Color BACKGROUND = new Color(0x1b, 0x1f, 0x24);
  private static final Color TEXT = new Color(0xe8, 0xe4, 0xd8);
  private static final Color MUTED = new Color(0x9a, 0xa3, 0xad);
  private static final Color GOLD = new Color(0xe0, 0xb0, 0x4c);

  private GameWindow() {}

  // Whether a display was named; the JVM's own check decides whether it can be reached.
  static boolean displayNamed() {
    String display = System.getenv("DISPLAY");
    return display != null && !display.isBlank() && !GraphicsEnvironment.isHeadless();
  }

  // Shows the window and waits until the player ends the game; the exit code.
  static int run(String[] args) throws Exception {
    Path gameDir = Path.of(argument(args, "--gameDir", ""));
    String player = argument(args, "--username", "?");
    String version = argument(args, "--version", "");
    String meta = read(gameDir.resolve("pack-meta.json"));
    String pack = member(meta, "name");
    String packVersion = member(meta, "installed_version");
    List<String> mods = mods(gameDir.resolve("mods"));

    BlockingQueue<Integer> exit = new ArrayBlockingQueue<>(1);
    SwingUtilities.invokeAndWait(() -> {
      JFrame frame = new JFrame(TITLE);
      frame.setDefaultCloseOperation(WindowConstants.DO_NOTHING_ON_CLOSE);
      frame.addWindowListener(new WindowAdapter() {
        @Override
        public void windowClosing(WindowEvent e) {
          exit.offer(0);
        }
      });
      JPanel body = new JPanel(new BorderLayout(0, 12));
      body.setBackground(BACKGROUND);
      body.setBorder(BorderFactory.createEmptyBorder(16, 18, 14, 18));

      JPanel head = new JPanel();
      head.setOpaque(false);
      head.setLayout(new BoxLayout(head, BoxLayout.Y_AXIS));
      head.add(label("Игра запущена", 20f, Font.BOLD, GOLD));
      head.add(Box.createVerticalStrut(8));
      head.add(label("Игрок: " + player, 15f, Font.PLAIN, TEXT));
      head.add(label("Сборка: " + (pack.isEmpty() ? "?" : pack)
              + (packVersion.isEmpty() ? "" : " " + packVersion), 15f, Font.PLAIN, TEXT));
      if (!version.isEmpty()) head.add(label("Версия: " + version, 13f, Font.PLAIN, MUTED));
      head.add(Box.createVerticalStrut(10));
      head.add(label("Моды (" + mods.size() + "):", 13f, Font.BOLD, MUTED));
      body.add(head, BorderLayout.NORTH);

      JList<String> list = new JList<>(mods.toArray(new String[0]));
      list.setBackground(new Color(0x24, 0x29, 0x30));
      list.setForeground(TEXT);
      list.setFont(list.getFont().deriveFont(13f));
      JScrollPane scroll = new JScrollPane(list);
      scroll.setBorder(BorderFactory.createLineBorder(new Color(0x3a, 0x41, 0x4a)));
      body.add(scroll, BorderLayout.CENTER);

      JPanel buttons = new JPanel(new FlowLayout(FlowLayout.RIGHT, 8, 0));
      buttons.setOpaque(false);
      JButton fail = new JButton("Выйти с ошибкой");
      fail.addActionListener(e -> exit.offer(1));
      JButton quit = new JButton("Выйти");
      quit.addActionListener(e -> exit.offer(0));
      buttons.add(fail);
      buttons.add(quit);
      body.add(buttons, BorderLayout.SOUTH);

      frame.setContentPane(body);
      frame.setPreferredSize(new Dimension(380, 460));
      frame.pack();
      frame.setVisible(true);
    });
    System.out.println("[world] game stand-in shows its window: player " + player + ", pack "
        + pack + " " + packVersion + ", " + mods.size() + " mods (" + String.join(", ", mods)
        + ")");
    return exit.take();
  }

  private static JComponent label(String text, float size, int style, Color color) {
    JLabel l = new JLabel(text);
    l.setFont(l.getFont().deriveFont(style, size));
    l.setForeground(color);
    l.setAlignmentX(0f);
    return l;
  }

  private static String argument(String[] args, String name, String fallback) {
    for (int i = 0; i + 1 < args.length; ++i) {
      if (args[i].equals(name)) return args[i + 1];
    }
    return fallback;
  }

  private static String read(Path p) {
    try {
      return new String(Files.readAllBytes(p), StandardCharsets.UTF_8);
    } catch (IOException e) {
      return "";
    }
  }

  // A string member of a flat JSON object, with its simple escapes undone; "" when absent.
  private static String member(String json, String key) {
    Matcher m = Pattern.compile("\"" + Pattern.quote(key) + "\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"")
                    .matcher(json);
    if (!m.find()) return "";
    return m.group(1).replaceAll("\\\\(.)", "$1");
  }

  private static List<String> mods(Path folder) {
    List<String> out = new ArrayList<>();
    try (DirectoryStream<Path> jars = Files.newDirectoryStream(folder, "*.jar")) {
      for (Path jar : jars) out.add(jar.getFileName().toString());
    } catch (IOException e) {
      // no mods folder: an empty list
    }
    Collections.sort(out);
    return out;
  }
}
