// The paw of the tray icon: eight ellipses on a 100×100 box, as centre x,
// centre y, radius x, radius y and turn in degrees. The window's logo and
// the tray menu both draw it from this one table.
export const pawShapes: ReadonlyArray<readonly [number, number, number, number, number]> = [
  [50, 70, 19, 19, 0],
  [38.5, 64, 14.5, 14.5, 0],
  [61.5, 64, 14.5, 14.5, 0],
  [50, 67.5, 25, 17, 0],
  [20, 40.5, 8.5, 11.5, -28],
  [37.5, 23, 9.2, 12.5, -10],
  [62.5, 23, 9.2, 12.5, 10],
  [80, 40.5, 8.5, 11.5, 28],
]
