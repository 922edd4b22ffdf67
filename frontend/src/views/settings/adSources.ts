// The ad-block lists the program offers, loaded once per page.
import { reactive } from 'vue'

export const adSources = reactive({
  loaded: false,
  list: [] as Array<{ id: string; name: string; note: string }>,
})
