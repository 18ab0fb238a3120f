import { act, render } from "@testing-library/react";
import { useTeleprompterScroll, type ScrollSettings, type TeleprompterScroll } from "./scroll";
import { defaultSettings } from "./settings";

// jsdom does no layout: the sizes the engine reads are set by hand.
let engine!: TeleprompterScroll;
function Harness({ settings, layoutKey }: { settings: ScrollSettings; layoutKey: string }) {
  engine = useTeleprompterScroll(settings, layoutKey);
  return (
    <div data-testid="viewport" ref={engine.viewportRef} {...engine.dragHandlers}>
      <div data-testid="content" ref={engine.contentRef}>
        <div data-section="" />
      </div>
    </div>
  );
}

function setup(settings: Partial<ScrollSettings> = {}) {
  const s = { ...defaultSettings, ...settings };
  const view = render(<Harness settings={s} layoutKey="a" />);
  const viewport = view.getByTestId("viewport");
  const content = view.getByTestId("content");
  Object.defineProperty(viewport, "clientHeight", { configurable: true, value: 100 });
  Object.defineProperty(content, "scrollHeight", { configurable: true, value: 1100 });
  view.rerender(<Harness settings={s} layoutKey="b" />);
  const offset = () => Number(/translate3d\(0, (-?[\d.]+)px, 0\)/.exec(content.style.transform)![1]) * -1;
  return { ...view, viewport, content, offset, settings: s };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance", "setTimeout", "clearTimeout"] });
});
afterEach(() => vi.useRealTimers());

test("the wheel moves the content by transform and never scrolls natively", () => {
  const { viewport, offset } = setup();
  const wheel = new WheelEvent("wheel", { deltaY: 2, deltaMode: 1, cancelable: true });
  act(() => void viewport.dispatchEvent(wheel));
  expect(wheel.defaultPrevented).toBe(true);
  expect(offset()).toBeCloseTo(61.6, 6);
});

test("playing advances with the frames; manual mode stops it and ignores Play", async () => {
  const { rerender, offset, settings } = setup({ speedPxPerSec: 20 });
  act(() => engine.togglePlay());
  expect(engine.playing).toBe(true);
  await act(() => vi.advanceTimersByTimeAsync(1000));
  expect(offset()).toBeGreaterThan(18);
  expect(offset()).toBeLessThanOrEqual(20.5);

  rerender(<Harness settings={{ ...settings, scrollMode: "manual" }} layoutKey="b" />);
  await act(() => vi.advanceTimersByTimeAsync(50));
  expect(engine.playing).toBe(false);
  act(() => engine.togglePlay());
  expect(engine.playing).toBe(false);
});

test("dragging up moves the script up, regardless of reverse", () => {
  const { viewport, offset } = setup({ reverseScroll: true });
  act(() => {
    viewport.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true, button: 0, clientY: 300 }));
    viewport.dispatchEvent(new MouseEvent("pointermove", { bubbles: true, clientY: 260 }));
    viewport.dispatchEvent(new MouseEvent("pointerup", { bubbles: true, clientY: 260 }));
    viewport.dispatchEvent(new MouseEvent("pointermove", { bubbles: true, clientY: 100 }));
  });
  expect(offset()).toBe(40);
});

test("a shorter script clamps the offset at once", () => {
  const { rerender, content, offset, settings } = setup();
  act(() => engine.restart());
  act(() => void engine.viewportRef.current!.dispatchEvent(new WheelEvent("wheel", { deltaY: 900, cancelable: true })));
  expect(offset()).toBe(900);
  Object.defineProperty(content, "scrollHeight", { configurable: true, value: 400 });
  rerender(<Harness settings={settings} layoutKey="shorter" />);
  expect(offset()).toBe(300);
});

test("frames are asked for only while playing", async () => {
  const rafSpy = vi.spyOn(window, "requestAnimationFrame");
  setup();
  await act(() => vi.advanceTimersByTimeAsync(500));
  expect(rafSpy).not.toHaveBeenCalled();

  act(() => engine.togglePlay());
  await act(() => vi.advanceTimersByTimeAsync(100));
  expect(rafSpy).toHaveBeenCalled();

  act(() => engine.togglePlay());
  await act(() => vi.advanceTimersByTimeAsync(50));
  rafSpy.mockClear();
  await act(() => vi.advanceTimersByTimeAsync(500));
  expect(rafSpy).not.toHaveBeenCalled();
  rafSpy.mockRestore();
});

test("pause stops a playing script and never starts a paused one, also at the end", async () => {
  const { viewport, offset } = setup({ speedPxPerSec: 20 });
  act(() => engine.togglePlay());
  await act(() => vi.advanceTimersByTimeAsync(500));
  const reached = offset();
  act(() => engine.pause());
  expect(engine.playing).toBe(false);
  await act(() => vi.advanceTimersByTimeAsync(500));
  expect(offset()).toBe(reached);

  // Paused at the end: a play/pause toggle here would start again from the top.
  act(() => void viewport.dispatchEvent(new WheelEvent("wheel", { deltaY: 5000, cancelable: true })));
  expect(offset()).toBe(1000);
  act(() => engine.pause());
  await act(() => vi.advanceTimersByTimeAsync(100));
  expect(engine.playing).toBe(false);
  expect(offset()).toBe(1000);
});
